// A files layer that forwards every call to another (the system's, unless told), for test doubles
// that watch or change a few calls: such a double overrides the call, does its part and calls
// the forwarding one. Handles come from the inner layer and close through it.
#pragma once

#include "platform/files.h"

namespace platform {

class ForwardingFiles : public Files {
 public:
  explicit ForwardingFiles(Files& inner = system_files()) : inner_(inner) {}

  base::Result<FileHandle, SysError> create_new(const std::filesystem::path& p) override {
    return inner_.create_new(p);
  }
  base::Result<FileHandle, SysError> open_existing_for_write(
      const std::filesystem::path& p) override {
    return inner_.open_existing_for_write(p);
  }
  base::Result<void, SysError> set_position(FileHandle& f, std::uint64_t offset) override {
    return inner_.set_position(f, offset);
  }
  base::Result<void, SysError> write(FileHandle& f, std::string_view bytes) override {
    return inner_.write(f, bytes);
  }
  base::Result<void, SysError> flush(FileHandle& f) override { return inner_.flush(f); }
  base::Result<std::uint64_t, SysError> length(FileHandle& f) override { return inner_.length(f); }
  base::Result<void, SysError> write_stream(const std::filesystem::path& p,
                                            std::string_view stream,
                                            std::string_view bytes) override {
    return inner_.write_stream(p, stream, bytes);
  }
  base::Result<void, SysError> replace_rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override {
    return inner_.replace_rename(from, to);
  }
  base::Result<void, SysError> delete_file(const std::filesystem::path& p) override {
    return inner_.delete_file(p);
  }
  base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> list_folder(
      const std::filesystem::path& folder) override {
    return inner_.list_folder(folder);
  }
  FileTime system_time() override { return inner_.system_time(); }

 protected:
  base::Result<void, SysError> close_native(FileHandle::Native) override {
    return {};  // never called: the inner layer owns every handle
  }

 private:
  Files& inner_;
};

}  // namespace platform
