// Files in the Downloads folder: safe names for untrusted file names, refused executable types,
// unique names reserved by exclusive creation, the Internet-zone mark, the final rename of a
// finished download, the start-up sweep of stale partial files, and the list of paths this
// process saved (`SavedDownloads`).
//
// Names are UTF-8 text; every length and position in a name counts Unicode scalar values.
// The naming functions are pure; the file functions block and run on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace downloads {

// ---------------------------------------------------------------------------------------------
// Naming

// Names longer than this are shortened; a reserved device name may then gain a "_" in front.
inline constexpr std::size_t MAX_NAME_CHARS = 100;

// The executable and installer types that are never saved: lower case, without the dot,
// ascending (defined with its version in blocked_extensions.inc).
extern const std::array<std::string_view, 63> BLOCKED_EXTENSIONS;

// An untrusted name made into a safe Windows file name, or nothing when no usable name is left.
// Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence.
std::optional<std::string> sanitize_file_name(std::string_view name);

// The name split before its last "." unless that "." is the first character; stem + extension is
// always the whole name, and the extension keeps its dot.
struct SplitName {
  std::string_view stem;
  std::string_view extension;
};
SplitName split_extension(std::string_view name);

// Whether the last extension of the name, ASCII letters folded to lower case, is refused.
bool is_blocked_extension(std::string_view name);

// The candidate name number `i` (1 and up): "stem (i).ext", or "name (i)" without an extension.
std::string numbered_name(const SplitName& name, int i);

// Candidates tried by create_unique_file: the name itself, then numbers 1 to 999.
inline constexpr int UNIQUE_NAME_CANDIDATES = 1000;

// The candidates of create_unique_file for one name: the name itself (number 0), then its
// numbered names; a partial file's name ("x.pdf.pelmdownload") is numbered before its suffix.
// Where a file system limits names to `max_bytes` bytes of UTF-8 (0: no such limit), each
// candidate is fitted on its own: one that fits is whole (so a name that fits is kept as it is),
// one that does not has its stem cut at a character boundary just enough for it to fit, the
// extension (1 to 16 characters after its dot, as sanitize_file_name keeps one), its number and
// PARTIAL_SUFFIX staying whole. A longer extension is shortened as stem. The stems of numbered
// candidates may thus differ in length ("x (99).pdf", "shorter x (100).pdf").
class CandidateNames {
 public:
  CandidateNames(std::string_view name, std::size_t max_bytes);
  // `i` from 0 to UNIQUE_NAME_CANDIDATES - 1.
  std::string operator()(int i) const;

 private:
  std::size_t max_bytes_;
  std::string stem_;
  std::string extension_;  // a partial file's own extension, before the number
  std::string tail_;       // after the number: the extension, or PARTIAL_SUFFIX
};

// A failed file operation: the system's error, and our own text for the failures that are ours.
struct IoError {
  platform::SysError error;
  std::string text;  // empty for a plain system error
};

struct CreatedFile {
  std::filesystem::path path;
  platform::FileHandle handle;  // open for writing; shares read, write and delete
};

// Creates a new, empty file in `folder` under `name` or, when that is taken, the first free
// numbered name (CandidateNames, fitted to platform::kMaxFileNameBytes). A taken name is decided
// by the exclusive creation itself, so concurrent callers never receive the same file. Any other
// failure ends the search at once with that error; after the last candidate the error is
// ERROR_ALREADY_EXISTS, "too many files with this name".
// `name` must be a plain file name (as sanitize_file_name returns); anything that would leave the
// folder is refused with ERROR_INVALID_NAME.
base::Result<CreatedFile, IoError> create_unique_file(platform::Files& files,
                                                      const std::filesystem::path& folder,
                                                      std::string_view name);

// ---------------------------------------------------------------------------------------------
// Zone mark, finalisation, stale partial files

// Appended to the sanitised name of a download while its data is being written.
inline constexpr std::string_view PARTIAL_SUFFIX = ".pelmdownload";

// The alternate stream that marks a file as downloaded, and its exact 50 bytes: the Internet zone.
inline constexpr std::string_view ZONE_IDENTIFIER_STREAM = "Zone.Identifier";
inline constexpr std::string_view ZONE_IDENTIFIER_RECORD =
    "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n";
static_assert(ZONE_IDENTIFIER_RECORD.size() == 50);

// Partial files last written this long ago or longer are swept: 24 hours in file-time units.
inline constexpr platform::FileTime STALE_PARTIAL_AGE = 864'000'000'000;

inline constexpr int FINALIZE_RENAME_ATTEMPTS = 5;

struct FinalizeSettings {
  // Pause between two rename attempts (another program may briefly hold the file).
  std::chrono::milliseconds rename_retry_delay{200};
};

// Writes the zone record into the file's zone stream, replacing an earlier one. Every failure is
// dropped: a missing mark never fails the operation that wanted it.
void mark_zone_identifier(platform::Files& files, const std::filesystem::path& file);

// Turns the finished partial file into its final file: marks it, reserves `final_name` (numbered
// when taken) with create_unique_file, and renames the partial file over the empty placeholder,
// up to FINALIZE_RENAME_ATTEMPTS times. Returns the final path. After a failure the partial file
// is untouched; a placeholder that could not be replaced is deleted again.
base::Result<std::filesystem::path, IoError> finalize_download(
    platform::Files& files, const std::filesystem::path& folder, std::string_view final_name,
    const std::filesystem::path& partial, const FinalizeSettings& settings = {});

// Deletes the files of `folder` (not of its subfolders) whose name ends with PARTIAL_SUFFIX and
// whose last write is STALE_PARTIAL_AGE or more in the past. Folders, links and junctions are
// kept, and so are files written "in the future". Every failure is silent.
void remove_stale_partials(platform::Files& files, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Saved paths

inline constexpr std::size_t MAX_SAVED_DOWNLOADS = 50;

// The paths of the files this process saved into the Downloads folder, newest last, at most
// MAX_SAVED_DOWNLOADS. Only these may be revealed. One mutex, held for one push or one search and
// never together with another lock. Thread-safe.
class SavedDownloads {
 public:
  void record_saved_download(std::filesystem::path path);
  bool is_saved_download(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> paths_;
};

// Path equality component by component, as the platform's path type compares paths.
// Windows: "\" and "/" both separate; a drive letter compares without regard to case, a UNC share
// by its server and share names; then the root, then the components, exactly. Empty components,
// "." after the first component and a trailing separator do not count.
bool windows_paths_equal(std::string_view a, std::string_view b);
bool windows_paths_equal(std::wstring_view a, std::wstring_view b);
// POSIX: the same with "/" as the only separator and no prefix.
bool posix_paths_equal(std::string_view a, std::string_view b);
// The rules of the system this program was built for.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace downloads
