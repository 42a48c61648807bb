/*
 * Models a file tree as a map from normalised path keys to shared nodes, and open handles as a
 * second map from handle numbers to a node plus position. A handle shares its node with the tree,
 * so writes through it are visible to contents() and survive a rename, and a delete leaves the
 * open handle working on the detached node. Every interface call takes the mutex and runs enter()
 * before any check, so a failing call changes nothing but still shows up in the counts and the
 * journal. Setup helpers and inspectors take the same mutex but skip enter().
 */
#include "platform/memory/files_memory.h"

#include <algorithm>

namespace platform {
namespace {
// 2024-01-01 00:00 UTC: a fixed start so that tests do not depend on the real clock.
constexpr FileTime kDefaultNow = kFileTimeUnixEpoch + 1'704'067'200ull * kFileTimeTicksPerSecond;
}  // namespace

MemoryFiles::MemoryFiles() : now_(kDefaultNow) {}

MemoryFiles::~MemoryFiles() = default;

// For example, "a/b/../c/" normalises to "a/c/" and then loses its trailing slash to become "a/c".
// A lone "/" keeps its slash, and "." becomes the empty key, which folder_exists treats as the
// root.
std::string MemoryFiles::key_of(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key == ".") key.clear();
  return key;
}

// Gives "a" for "a/c", the empty key for "a", and "/" for "/x" and for "/" itself.
std::string MemoryFiles::parent_of(const std::string& key) {
  auto slash = key.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return key.substr(0, slash);
}

std::optional<SysError> MemoryFiles::enter(Op op, std::string path) {
  ++calls_[op];
  journal_.push_back(Call{op, std::move(path)});
  auto it = faults_.find(op);
  // A fault with 0 remaining is inert. kAlways (-1) is never decremented, so it fails every later
  // call of that op.
  if (it == faults_.end() || it->second.remaining == 0) return std::nullopt;
  if (it->second.remaining > 0) --it->second.remaining;
  return SysError{it->second.code};
}

void MemoryFiles::put(const std::string& key, std::shared_ptr<Node> node) {
  // Parents first, as folders, unless something is there already.
  for (std::string parent = parent_of(key); !parent.empty() && parent != "/";
       parent = parent_of(parent)) {
    auto& slot = nodes_[parent];
    if (!slot) slot = std::make_shared<Node>(Node{Kind::kFolder, {}, {}, now_, 0});
  }
  nodes_[key] = std::move(node);
}

const MemoryFiles::Node* MemoryFiles::find(const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second.get();
}

bool MemoryFiles::folder_exists(const std::string& key) const {
  if (key.empty() || key == "/") return true;
  const Node* node = find(key);
  return node && node->kind == Kind::kFolder;
}

MemoryFiles::Open* MemoryFiles::open_of(const FileHandle& file) {
  auto it = open_.find(file.native());
  // A handle counts only if it is still open and its number is in the open table; anything else
  // gives null, which callers report as an invalid handle.
  return (file.is_open() && it != open_.end()) ? &it->second : nullptr;
}

void MemoryFiles::add_folder(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  put(key_of(path), std::make_shared<Node>(Node{Kind::kFolder, {}, {}, now_, 0}));
}

void MemoryFiles::add_file(const std::filesystem::path& path, std::string contents,
                           std::optional<FileTime> last_write) {
  std::lock_guard lock(mutex_);
  put(key_of(path),
      std::make_shared<Node>(Node{Kind::kFile, std::move(contents), {}, last_write.value_or(now_), 0}));
}

void MemoryFiles::add_link(const std::filesystem::path& path, std::optional<FileTime> last_write) {
  std::lock_guard lock(mutex_);
  put(key_of(path), std::make_shared<Node>(Node{Kind::kLink, {}, {}, last_write.value_or(now_), 0}));
}

void MemoryFiles::add_unreadable_entry(const std::filesystem::path& path, Win32Error code) {
  std::lock_guard lock(mutex_);
  put(key_of(path), std::make_shared<Node>(Node{Kind::kUnreadable, {}, {}, now_, code}));
}

void MemoryFiles::set_time(FileTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

void MemoryFiles::fail(Op op, Win32Error code, int times) {
  std::lock_guard lock(mutex_);
  faults_[op] = Fault{code, times};
}

void MemoryFiles::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

int MemoryFiles::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<MemoryFiles::Call> MemoryFiles::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

int MemoryFiles::open_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

bool MemoryFiles::exists(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  std::string key = key_of(path);
  // The root keys succeed with no node. Otherwise an entry of any kind counts, including links and
  // unreadable entries.
  return folder_exists(key) || find(key) != nullptr;
}

bool MemoryFiles::is_file(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(key_of(path));
  return node && node->kind == Kind::kFile;
}

std::optional<std::string> MemoryFiles::contents(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(key_of(path));
  if (!node || node->kind != Kind::kFile) return std::nullopt;
  return node->data;
}

std::optional<std::string> MemoryFiles::stream(const std::filesystem::path& path,
                                               std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(key_of(path));
  if (!node) return std::nullopt;
  auto it = node->streams.find(name);
  if (it == node->streams.end()) return std::nullopt;
  return it->second;
}

std::optional<FileTime> MemoryFiles::last_write(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const Node* node = find(key_of(path));
  if (!node) return std::nullopt;
  return node->last_write;
}

std::vector<std::string> MemoryFiles::names(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  std::string key = key_of(folder);
  std::vector<std::string> out;
  for (const auto& [k, node] : nodes_) {
    // Scans the whole map, which is in ascending key order, and keeps only direct children. The k
    // != key test stops "/" from listing itself, since parent_of("/") is "/".
    if (parent_of(k) == key && k != key) out.push_back(std::filesystem::path(k).filename().string());
  }
  return out;
}

base::Result<FileHandle, SysError> MemoryFiles::create_new(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  std::string key = key_of(path);
  if (auto error = enter(Op::kCreateNew, key)) return base::unexpected(*error);
  // The parent must be a folder node or a root; a missing parent, or a parent that is a file,
  // gives path not found.
  if (!folder_exists(parent_of(key))) return base::unexpected(SysError{kErrorPathNotFound});
  // The name must be free of every kind of entry, so create_new never overwrites anything.
  if (folder_exists(key) || find(key)) return base::unexpected(SysError{kErrorFileExists});
  auto node = std::make_shared<Node>(Node{Kind::kFile, {}, {}, now_, 0});
  nodes_[key] = node;
  // Handle numbers start at 1 and only grow, so a closed handle's number is never reused.
  FileHandle::Native id = next_handle_++;
  open_[id] = Open{std::move(node), key, 0};
  return FileHandle(*this, id);
}

base::Result<FileHandle, SysError> MemoryFiles::open_existing_for_write(
    const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  std::string key = key_of(path);
  if (auto error = enter(Op::kOpenExisting, key)) return base::unexpected(*error);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    return base::unexpected(
        SysError{folder_exists(parent_of(key)) ? kErrorFileNotFound : kErrorPathNotFound});
  }
  // Folders, links and unreadable entries cannot be opened for writing.
  if (it->second->kind != Kind::kFile) return base::unexpected(SysError{kErrorAccessDenied});
  FileHandle::Native id = next_handle_++;
  open_[id] = Open{it->second, key, 0};
  return FileHandle(*this, id);
}

base::Result<void, SysError> MemoryFiles::set_position(FileHandle& file, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  Open* open = open_of(file);
  // A stale handle is journaled with an empty path, because it has no open record to name.
  if (auto error = enter(Op::kSetPosition, open ? open->path : "")) return base::unexpected(*error);
  if (!open) return base::unexpected(SysError{kErrorInvalidHandle});
  // Any offset is accepted, even one past the end; a later write fills the gap.
  open->position = offset;
  return {};
}

base::Result<void, SysError> MemoryFiles::write(FileHandle& file, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  Open* open = open_of(file);
  if (auto error = enter(Op::kWrite, open ? open->path : "")) return base::unexpected(*error);
  if (!open) return base::unexpected(SysError{kErrorInvalidHandle});
  std::string& data = open->node->data;
  // Writing past the end grows the data with zero bytes. For example, with data "abc", position 5
  // and a write of "xy", the data is resized to 7 bytes, two NULs fill offsets 3 and 4, and the
  // result is "abc\0\0xy" with the position now 7.
  if (data.size() < open->position + bytes.size()) data.resize(open->position + bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(open->position));
  open->position += bytes.size();
  open->node->last_write = now_;
  return {};
}

base::Result<void, SysError> MemoryFiles::flush(FileHandle& file) {
  std::lock_guard lock(mutex_);
  Open* open = open_of(file);
  if (auto error = enter(Op::kFlush, open ? open->path : "")) return base::unexpected(*error);
  if (!open) return base::unexpected(SysError{kErrorInvalidHandle});
  // Beyond the handle check there is nothing to flush, since writes land in the node at once.
  return {};
}

base::Result<std::uint64_t, SysError> MemoryFiles::length(FileHandle& file) {
  std::lock_guard lock(mutex_);
  Open* open = open_of(file);
  if (auto error = enter(Op::kLength, open ? open->path : "")) return base::unexpected(*error);
  if (!open) return base::unexpected(SysError{kErrorInvalidHandle});
  // Reports the size of the data, whatever the handle's position is.
  return static_cast<std::uint64_t>(open->node->data.size());
}

base::Result<void, SysError> MemoryFiles::write_stream(const std::filesystem::path& file,
                                                       std::string_view stream,
                                                       std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::string key = key_of(file);
  if (auto error = enter(Op::kWriteStream, key)) return base::unexpected(*error);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return base::unexpected(SysError{kErrorFileNotFound});
  // Only files carry streams. Writing a stream replaces any earlier one of that name and leaves
  // last_write unchanged.
  if (it->second->kind != Kind::kFile) return base::unexpected(SysError{kErrorAccessDenied});
  it->second->streams[std::string(stream)] = std::string(bytes);
  return {};
}

base::Result<void, SysError> MemoryFiles::replace_rename(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  std::lock_guard lock(mutex_);
  std::string from_key = key_of(from), to_key = key_of(to);
  if (auto error = enter(Op::kReplaceRename, from_key + " -> " + to_key)) {
    return base::unexpected(*error);
  }
  auto it = nodes_.find(from_key);
  // A source that cannot be read is reported as missing, as if it did not exist.
  if (it == nodes_.end() || it->second->kind == Kind::kUnreadable) {
    return base::unexpected(SysError{kErrorFileNotFound});
  }
  if (it->second->kind == Kind::kFolder) return base::unexpected(SysError{kErrorAccessDenied});
  if (!folder_exists(parent_of(to_key))) return base::unexpected(SysError{kErrorPathNotFound});
  // An existing target file is simply overwritten by the assignment below, but a folder in the
  // target's place refuses the rename.
  if (folder_exists(to_key)) return base::unexpected(SysError{kErrorAccessDenied});
  // Renaming an entry onto itself passes every check and then does nothing.
  if (from_key == to_key) return {};
  std::shared_ptr<Node> node = it->second;
  // The node is held in a local while its old key is erased, so it survives the move; open handles
  // keep it alive as well.
  nodes_.erase(it);
  nodes_[to_key] = std::move(node);
  return {};
}

base::Result<void, SysError> MemoryFiles::delete_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  std::string key = key_of(path);
  if (auto error = enter(Op::kDeleteFile, key)) return base::unexpected(*error);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return base::unexpected(SysError{kErrorFileNotFound});
  // Files, links and unreadable entries can be deleted, but folders cannot. The node is only
  // dropped from the tree, so open handles go on using it.
  if (it->second->kind == Kind::kFolder) return base::unexpected(SysError{kErrorAccessDenied});
  nodes_.erase(it);
  return {};
}

base::Result<std::vector<base::Result<FolderEntry, SysError>>, SysError> MemoryFiles::list_folder(
    const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  std::string key = key_of(folder);
  if (auto error = enter(Op::kListFolder, key)) return base::unexpected(*error);
  if (!folder_exists(key)) {
    // A name that exists but is not a folder gives kErrorDirectory; a name with no entry gives
    // path not found.
    return base::unexpected(SysError{find(key) ? kErrorDirectory : kErrorPathNotFound});
  }
  std::vector<base::Result<FolderEntry, SysError>> entries;
  for (const auto& [k, node] : nodes_) {
    if (k == key || parent_of(k) != key) continue;
    if (node->kind == Kind::kUnreadable) {
      // An unreadable child becomes a failed element inside a successful listing, so the other
      // children are still returned.
      entries.emplace_back(base::unexpected(SysError{node->unreadable}));
      continue;
    }
    FolderEntry entry;
    entry.name = std::filesystem::path(k).filename();
    entry.text_name = entry.name.string();
    if (node->kind == Kind::kFolder) entry.attributes |= kFileAttributeDirectory;
    if (node->kind == Kind::kLink) {
      entry.attributes |= kFileAttributeReparsePoint;
      entry.reparse_tag = kReparseTagSymlink;
    }
    entry.last_write = node->last_write;
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

FileTime MemoryFiles::system_time() {
  std::lock_guard lock(mutex_);
  (void)enter(Op::kSystemTime, "");
  return now_;
}

base::Result<void, SysError> MemoryFiles::close_native(FileHandle::Native native) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(native);
  const bool known = it != open_.end();
  std::string path = known ? it->second.path : "";
  // The handle is released before the injected fault is checked, so a failing close still frees it
  // and open_handles() drops.
  if (known) open_.erase(it);
  if (auto error = enter(Op::kClose, std::move(path))) return base::unexpected(*error);
  // An unknown or already closed handle is still counted and journaled, with an empty path, and
  // then reported as invalid.
  if (!known) return base::unexpected(SysError{kErrorInvalidHandle});
  return {};
}

}  // namespace platform
