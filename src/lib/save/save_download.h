// The bodies of the save and reveal commands: a file the page holds is written into the Downloads
// folder under a safe, unique name and marked as downloaded; only such files (and finished
// downloads) may later be shown in the file manager. The command entries read the request and call
// these; every failure is one of the exact messages below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"
#include "platform/files.h"
#include "src/downloads/downloads.h"

namespace lib {

// The largest file the page may save: 64 MiB, inclusive.
inline constexpr std::uint64_t SAVE_SIZE_LIMIT = 67'108'864;

namespace save_messages {
inline constexpr std::string_view kInvalidName = "저장할 파일 이름이 올바르지 않습니다.";
inline constexpr std::string_view kUnreadableBody = "저장할 파일 내용을 읽지 못했습니다.";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kTooLarge = "파일이 너무 커서 저장하지 못했습니다.";
inline constexpr std::string_view kExecutable = "실행 파일 형식은 저장하지 않습니다.";
inline constexpr std::string_view kCannotCreate = "다운로드 폴더에 파일을 만들지 못했습니다.";
inline constexpr std::string_view kIncomplete = "파일을 끝까지 쓰지 못했습니다.";
inline constexpr std::string_view kNotSaved = "파일을 저장하지 못했습니다.";
inline constexpr std::string_view kNotOurs = "이 앱이 저장한 파일만 열 수 있습니다.";
inline constexpr std::string_view kRevealFailed = "폴더를 열지 못했습니다.";
}  // namespace save_messages

// The "x-file-name" header (nothing when absent) decoded into the requested name: only tab and
// printable ASCII, strict percent-decoding ("+" stays "+"), valid UTF-8. An empty value gives an
// empty name. Failure: the invalid-name message.
base::Result<std::string, std::string> decode_file_name_header(std::optional<std::string_view> header);

// The request body as the framework hands it over: raw bytes, the JSON the page sent, or text
// sent as JSON that does not parse.
using SaveBytes = std::vector<std::uint8_t>;
struct UnparsedJson {};
using SaveBody = std::variant<SaveBytes, boost::json::value, UnparsedJson>;

// The bytes to save: raw bytes as they are, or a JSON array of integers 0 to 255 (1.0 is not an
// integer). Failure (also for JSON that does not parse): the unreadable-body message.
base::Result<SaveBytes, std::string> read_save_body(SaveBody body);

using SaveOutcome = base::Result<std::filesystem::path, std::string>;

// Blocking: the size limit, the name rules, a new file, all bytes written and flushed to disk,
// the zone mark. A file that could not be written completely is deleted again.
SaveOutcome write_saved_download(platform::Files& files, const std::filesystem::path& folder,
                                 std::string_view name, std::string_view bytes);

using SaveJob = std::function<SaveOutcome()>;
// Runs a job on the blocking pool and waits for it: nothing when the job did not complete.
using BlockingRunner = std::function<boost::asio::awaitable<std::optional<SaveOutcome>>(SaveJob)>;
using FolderResolver = std::function<base::Result<std::filesystem::path, std::string>()>;

// The whole save command after the framework: the name, the body, the Downloads folder, the file
// work on the blocking pool, the record in `saved`; answers the file's path as text. `files` and
// `saved` must outlive the coroutine (both live for the whole process).
boost::asio::awaitable<base::Result<std::string, std::string>> save_download(
    platform::Files& files, downloads::SavedDownloads& saved, std::optional<std::string> header,
    SaveBody body, FolderResolver downloads_folder, BlockingRunner run_blocking);

// The opener's reveal: shows the file selected in its folder, or an error text.
using RevealFn = std::function<base::Result<void, std::string>(const std::filesystem::path&)>;

// The reveal command's body: only a path in `saved` is handed to the opener.
base::Result<void, std::string> reveal_saved(std::string_view path,
                                             const downloads::SavedDownloads& saved,
                                             const RevealFn& reveal);

}  // namespace lib
