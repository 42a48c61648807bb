// An in-memory file system behind the files interface, for unit tests: folders, files with their
// alternate streams, links (that point nowhere: they only occupy a name) and entries that cannot be
// read. Any call can be made to fail with a Win32 code, for a number of calls or for good; every
// call is counted and journaled. Thread-safe.
//
// Paths are compared after lexical normalisation in generic form; "/" (and the empty path) is the
// root folder and always exists.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

class MemoryFiles final : public Files {
 public:
  enum class Op {
    kCreateNew,
    kOpenExisting,
    kSetPosition,
    kWrite,
    kFlush,
    kLength,
    kWriteStream,
    kReplaceRename,
    kDeleteFile,
    kListFolder,
    kClose,
    kSystemTime,
  };
  struct Call {
    Op op;
    std::string path;  // the path the call named, or the handle's file; "from -> to" for renames
  };
  static constexpr int kAlways = -1;

  MemoryFiles();
  ~MemoryFiles() override;

  // Building the tree. Parents are created as needed; an existing entry is replaced.
  void add_folder(const std::filesystem::path& path);
  void add_file(const std::filesystem::path& path, std::string contents = {},
                std::optional<FileTime> last_write = std::nullopt);
  void add_link(const std::filesystem::path& path, std::optional<FileTime> last_write = std::nullopt);
  // An entry that the listing reports as this error.
  void add_unreadable_entry(const std::filesystem::path& path, Win32Error code);
  // The clock of system_time(), and of the write times of created and written files.
  void set_time(FileTime now);

  // The next `times` calls of `op` fail with `code` (every call from now on with kAlways).
  // Failing calls are counted and journaled, and change nothing (a failing close still closes).
  void fail(Op op, Win32Error code, int times = kAlways);
  void clear_faults();

  int calls(Op op) const;
  std::vector<Call> journal() const;
  int open_handles() const;

  bool exists(const std::filesystem::path& path) const;
  bool is_file(const std::filesystem::path& path) const;
  std::optional<std::string> contents(const std::filesystem::path& path) const;
  std::optional<std::string> stream(const std::filesystem::path& path, std::string_view name) const;
  std::optional<FileTime> last_write(const std::filesystem::path& path) const;
  // The names of the entries of a folder, in ascending byte order.
  std::vector<std::string> names(const std::filesystem::path& folder) const;

  base::Result<FileHandle, SysError> create_new(const std::filesystem::path& path) override;
  base::Result<FileHandle, SysError> open_existing_for_write(
      const std::filesystem::path& path) override;
  base::Result<void, SysError> set_position(FileHandle& file, std::uint64_t offset) override;
  base::Result<void, SysError> write(FileHandle& file, std::string_view bytes) override;
  base::Result<void, SysError> flush(FileHandle& file) override;
  base::Result<std::uint64_t, SysError> length(FileHandle& file) override;
  base::Result<void, SysError> write_stream(const std::filesystem::path& file,
                                            std::string_view stream,
                                            std::string_view bytes) override;
  base::Result<void, SysError> replace_rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override;
  base::Result<void, SysError> delete_file(const std::filesystem::path& path) override;
  base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> list_folder(
      const std::filesystem::path& folder) override;
  FileTime system_time() override;

 protected:
  base::Result<void, SysError> close_native(FileHandle::Native native) override;

 private:
  enum class Kind { kFolder, kFile, kLink, kUnreadable };
  struct Node {
    Kind kind = Kind::kFile;
    std::string data;
    std::map<std::string, std::string, std::less<>> streams;
    FileTime last_write = 0;
    Win32Error unreadable = 0;
  };
  struct Open {
    std::shared_ptr<Node> node;
    std::string path;
    std::uint64_t position = 0;
  };
  struct Fault {
    Win32Error code = 0;
    int remaining = 0;
  };

  static std::string key_of(const std::filesystem::path& path);
  static std::string parent_of(const std::string& key);
  // Counts and journals the call; the injected error when it is to fail.
  std::optional<SysError> enter(Op op, std::string path);
  void put(const std::string& key, std::shared_ptr<Node> node);
  const Node* find(const std::string& key) const;
  bool folder_exists(const std::string& key) const;
  Open* open_of(const FileHandle& file);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<FileHandle::Native, Open> open_;
  FileHandle::Native next_handle_ = 1;
  FileTime now_;
  std::map<Op, Fault> faults_;
  std::map<Op, int> calls_;
  std::vector<Call> journal_;
};

}  // namespace platform
