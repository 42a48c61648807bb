// A files layer that forwards to another and lets a test act at chosen calls (cancel a download
// while a write or the final rename runs, say). Handles come from the inner layer and close
// through it.
#pragma once

#include <functional>

#include "platform/files.h"

namespace test {

class HookFiles final : public platform::Files {
 public:
  explicit HookFiles(platform::Files& inner) : inner_(inner) {}

  std::function<void()> before_write;
  std::function<void()> before_rename;

  base::Result<platform::FileHandle, platform::SysError> create_new(
      const std::filesystem::path& p) override {
    return inner_.create_new(p);
  }
  base::Result<platform::FileHandle, platform::SysError> open_existing_for_write(
      const std::filesystem::path& p) override {
    return inner_.open_existing_for_write(p);
  }
  base::Result<void, platform::SysError> set_position(platform::FileHandle& f,
                                                      std::uint64_t offset) override {
    return inner_.set_position(f, offset);
  }
  base::Result<void, platform::SysError> write(platform::FileHandle& f,
                                               std::string_view bytes) override {
    if (before_write) before_write();
    return inner_.write(f, bytes);
  }
  base::Result<void, platform::SysError> flush(platform::FileHandle& f) override {
    return inner_.flush(f);
  }
  base::Result<std::uint64_t, platform::SysError> length(platform::FileHandle& f) override {
    return inner_.length(f);
  }
  base::Result<void, platform::SysError> write_stream(const std::filesystem::path& p,
                                                      std::string_view stream,
                                                      std::string_view bytes) override {
    return inner_.write_stream(p, stream, bytes);
  }
  base::Result<void, platform::SysError> replace_rename(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) override {
    if (before_rename) before_rename();
    return inner_.replace_rename(from, to);
  }
  base::Result<void, platform::SysError> delete_file(const std::filesystem::path& p) override {
    return inner_.delete_file(p);
  }
  base::Result<std::vector<base::Result<platform::FolderEntry, platform::SysError>>,
               platform::SysError>
  list_folder(const std::filesystem::path& folder) override {
    return inner_.list_folder(folder);
  }
  platform::FileTime system_time() override { return inner_.system_time(); }

 protected:
  base::Result<void, platform::SysError> close_native(platform::FileHandle::Native) override {
    return {};  // never called: the inner layer owns every handle
  }

 private:
  platform::Files& inner_;
};

}  // namespace test
