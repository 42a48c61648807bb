// The save and reveal bodies on the memory double: the request rules, the messages and their order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/memory/files_memory.h"
#include "src/lib/save/save_download.h"
#include "tests/downloads/test_support.h"

namespace {

using Mem = platform::MemoryFiles;
using downloads_test::run_to_end;

// Copies the characters of s into a SaveBytes, byte for byte.
lib::SaveBytes raw(std::string_view s) { return lib::SaveBytes(s.begin(), s.end()); }

// The answered path of a file saved into "/dl", joined the way this system joins paths.
std::string in_dl(std::string_view name) {
  return platform::path_to_utf8_lossy(std::filesystem::path("/dl") / platform::path_from_utf8(name));
}

// Expected answers are compared exactly, so each of these must match the product's message text
// byte for byte.
const std::string kInvalidName = "저장할 파일 이름이 올바르지 않습니다.";
const std::string kUnreadableBody = "저장할 파일 내용을 읽지 못했습니다.";
const std::string kTooLarge = "파일이 너무 커서 저장하지 못했습니다.";
const std::string kExecutable = "실행 파일 형식은 저장하지 않습니다.";
const std::string kCannotCreate = "다운로드 폴더에 파일을 만들지 못했습니다.";
const std::string kIncomplete = "파일을 끝까지 쓰지 못했습니다.";
const std::string kNotSaved = "파일을 저장하지 못했습니다.";
const std::string kNotOurs = "이 앱이 저장한 파일만 열 수 있습니다.";
const std::string kRevealFailed = "폴더를 열지 못했습니다.";

// Only %XX escapes are decoded: "+" stays, and an encoded slash stays in the name for sanitising
// to deal with later. Raw bytes may only be tab or printable ASCII. The decoded result must be
// valid UTF-8, so %FF and overlong forms fail, but an encoded NUL is accepted. A missing header
// gives the invalid-name message, while an empty one decodes to an empty name.
TEST(DecodeFileNameHeader, Values) {
  struct Row {
    const char* what;
    std::optional<std::string> header;
    std::optional<std::string> name;  // nothing: the invalid-name message
  } rows[] = {
      {"encoded dot", "report%2Epdf", "report.pdf"},
      {"lower-case hex", "report%2epdf", "report.pdf"},
      {"encoded slash stays in the name", "a%2Fb.txt", "a/b.txt"},
      {"UTF-8", "%C3%A9t%C3%A9.txt", "\u00E9t\u00E9.txt"},
      {"plus stays plus", "a+b.txt", "a+b.txt"},
      {"tab and printable ASCII", "a\tb ~.txt", "a\tb ~.txt"},
      {"empty", "", ""},
      {"encoded NUL is text", "%00a", std::string("\0a", 2)},
      {"missing", std::nullopt, std::nullopt},
      {"percent at the end", "100%", std::nullopt},
      {"one digit at the end", "%4", std::nullopt},
      {"not hex", "%zz", std::nullopt},
      {"decodes to a bad UTF-8 byte", "%FF.txt", std::nullopt},
      {"decodes to an overlong form", "%C0%AF", std::nullopt},
      {"raw non-ASCII byte", "caf\xC3\xA9.txt", std::nullopt},
      {"raw DEL", "a\x7F", std::nullopt},
      {"raw control", "a\x1F", std::nullopt},
      {"raw line feed", "a\nb", std::nullopt},
  };
  for (const auto& row : rows) {
    auto header = row.header ? std::optional<std::string_view>(*row.header) : std::nullopt;
    auto decoded = lib::decode_file_name_header(header);
    if (row.name) {
      ASSERT_TRUE(decoded) << row.what;
      EXPECT_EQ(*decoded, *row.name) << row.what;
    } else {
      ASSERT_FALSE(decoded) << row.what;
      EXPECT_EQ(decoded.error(), kInvalidName) << row.what;
    }
  }
}

// A JSON body must be an array whose every element is an integer from 0 to 255. Integral floats
// such as 1.0 and 1e0 are refused, and so are nesting and anything that is not an array. Raw bytes
// pass through as they are, and JSON that did not parse is always unreadable.
TEST(ReadSaveBody, RawAndJson) {
  struct Row {
    const char* json;
    std::optional<std::string_view> bytes;  // nothing: the unreadable-body message
  } rows[] = {
      {"[0,255]", std::string_view("\x00\xFF", 2)},
      {"[]", ""},
      {"[72,105]", "Hi"},
      {"[256]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[1e0]", std::nullopt},
      {"[18446744073709551615]", std::nullopt},
      {"[1,\"2\"]", std::nullopt},
      {"[[1]]", std::nullopt},
      {"[true]", std::nullopt},
      {"[null]", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"{\"0\":1}", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& row : rows) {
    auto read = lib::read_save_body(boost::json::parse(row.json));
    if (row.bytes) {
      ASSERT_TRUE(read) << row.json;
      EXPECT_EQ(*read, raw(*row.bytes)) << row.json;
    } else {
      ASSERT_FALSE(read) << row.json;
      EXPECT_EQ(read.error(), kUnreadableBody) << row.json;
    }
  }
  auto bytes = lib::read_save_body(raw(std::string_view("\x00\x01 raw", 6)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, raw(std::string_view("\x00\x01 raw", 6)));
  auto empty = lib::read_save_body(lib::SaveBytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto unparsed = lib::read_save_body(lib::UnparsedJson{});
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error(), kUnreadableBody);
}

class WriteSavedDownload : public ::testing::Test {
 protected:
  // Every test starts with the download folder present.
  WriteSavedDownload() { files.add_folder("/dl"); }
  Mem files;
};

// Size is judged before the name and the name before the type, and the type is judged on the
// sanitised name. So "setup.exe. " is trimmed to setup.exe and refused. None of these rows reaches
// create-new.
TEST_F(WriteSavedDownload, MessagesInTheirOrder) {
  const std::string big(lib::SAVE_SIZE_LIMIT + 1, 'x');
  struct Row {
    const char* what;
    std::string name;
    const std::string* bytes;
    std::string message;
  } rows[] = {
      {"size before an empty name", "", &big, kTooLarge},
      {"size before a refused type", "setup.exe", &big, kTooLarge},
      {"no usable name", " . ", nullptr, kInvalidName},
      {"refused type", "setup.exe", nullptr, kExecutable},
      {"refused type after sanitising", "setup.exe. ", nullptr, kExecutable},
  };
  for (const auto& row : rows) {
    auto saved = lib::write_saved_download(files, "/dl", row.name, row.bytes ? *row.bytes : "x");
    ASSERT_FALSE(saved) << row.what;
    EXPECT_EQ(saved.error(), row.message) << row.what;
  }
  EXPECT_EQ(files.calls(Mem::Op::kCreateNew), 0);
}

// The device name gets its "_" prefix. The data is written, flushed and closed before the zone
// record goes onto the finished file.
TEST_F(WriteSavedDownload, WritesFlushesClosesThenMarks) {
  auto saved = lib::write_saved_download(files, "/dl", "CON.txt", "hello");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::filesystem::path("/dl/_CON.txt"));
  EXPECT_EQ(files.contents("/dl/_CON.txt"), "hello");
  EXPECT_EQ(files.stream("/dl/_CON.txt", "Zone.Identifier"),
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n");
  std::vector<Mem::Op> ops;
  for (const auto& call : files.journal()) ops.push_back(call.op);
  const std::vector<Mem::Op> want = {Mem::Op::kCreateNew, Mem::Op::kWrite, Mem::Op::kFlush,
                                     Mem::Op::kClose, Mem::Op::kWriteStream};
  EXPECT_EQ(ops, want);
}

// Each row uses a fresh set of files. A create failure answers kCannotCreate; a write or flush
// failure answers kIncomplete. Either way the folder ends empty with no open handle.
TEST_F(WriteSavedDownload, FailuresLeaveNoFileBehind) {
  struct Row {
    const char* what;
    Mem::Op op;
    std::string message;
  } rows[] = {
      {"create", Mem::Op::kCreateNew, kCannotCreate},
      {"write", Mem::Op::kWrite, kIncomplete},
      {"flush", Mem::Op::kFlush, kIncomplete},
  };
  for (const auto& row : rows) {
    Mem files;
    files.add_folder("/dl");
    files.fail(row.op, platform::kErrorDiskFull);
    auto saved = lib::write_saved_download(files, "/dl", "a.txt", "bytes");
    ASSERT_FALSE(saved) << row.what;
    EXPECT_EQ(saved.error(), row.message) << row.what;
    EXPECT_TRUE(files.names("/dl").empty()) << row.what;
    EXPECT_EQ(files.open_handles(), 0) << row.what;
  }
  // A failed deletion after a failed write changes nothing about the answer.
  files.fail(Mem::Op::kWrite, platform::kErrorDiskFull);
  files.fail(Mem::Op::kDeleteFile, platform::kErrorAccessDenied);
  auto saved = lib::write_saved_download(files, "/dl", "a.txt", "bytes");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kIncomplete);
}

// A missing target folder answers kCannotCreate. A refused mark leaves the save successful with
// its bytes in place.
TEST_F(WriteSavedDownload, MissingFolderAndFailedMark) {
  auto missing = lib::write_saved_download(files, "/gone", "a.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCannotCreate);

  files.fail(Mem::Op::kWriteStream, platform::kErrorNotSupported);
  auto saved = lib::write_saved_download(files, "/dl", "a.txt", "x");
  ASSERT_TRUE(saved);
  EXPECT_EQ(files.contents("/dl/a.txt"), "x");
}

// The command body with an inline "blocking pool" that can also lose the job.
class SaveDownload : public ::testing::Test {
 protected:
  SaveDownload() { files.add_folder("/dl"); }

  // The folder resolver counts its calls and can refuse. The runner counts jobs and either drops
  // the job, giving nullopt, or runs it inline. run_to_end drives the coroutine to its answer.
  base::Result<std::string, std::string> save(std::optional<std::string> header, lib::SaveBody body) {
    lib::FolderResolver folder = [this]() -> base::Result<std::filesystem::path, std::string> {
      ++folder_calls;
      if (!folder_ok) return base::unexpected(std::string("no known folder"));
      return std::filesystem::path("/dl");
    };
    lib::BlockingRunner runner =
        [this](lib::SaveJob job) -> boost::asio::awaitable<std::optional<lib::SaveOutcome>> {
      ++jobs;
      if (lose_job) co_return std::nullopt;
      co_return job();
    };
    return run_to_end(lib::save_download(files, saved, std::move(header), std::move(body),
                                         folder, runner));
  }

  Mem files;
  downloads::SavedDownloads saved;
  bool folder_ok = true;
  bool lose_job = false;
  int folder_calls = 0;
  int jobs = 0;
};

// Each save is recorded under its final path, including the numbered one. The decoded slash in
// "a%2Fb.txt" makes sanitising keep only "b.txt". An empty body still creates an empty file.
TEST_F(SaveDownload, SavesRecordsAndAnswersThePath) {
  auto answer = save("report%2Epdf", boost::json::parse("[37,80,68,70]"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, in_dl("report.pdf"));
  EXPECT_EQ(files.contents("/dl/report.pdf"), "%PDF");
  EXPECT_TRUE(saved.is_saved_download("/dl/report.pdf"));

  auto again = save("report.pdf", raw("%PDF"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, in_dl("report (1).pdf"));
  EXPECT_TRUE(saved.is_saved_download("/dl/report (1).pdf"));

  auto folders = save("a%2Fb.txt", lib::SaveBytes());
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders, in_dl("b.txt"));
  EXPECT_EQ(files.contents("/dl/b.txt"), "");
}

// Tracing the counters: the folder is asked only after the name has decoded and the body has been
// read. That happens in the three empty-name and size rows, no-folder, lost-job and refused-type,
// giving 5 calls, with no job for no-folder, giving 4. So the size, empty-name and type checks run
// inside the job. A refused folder answers "UNSUPPORTED", not the resolver's own text.
TEST_F(SaveDownload, OrderOfTheAnswers) {
  const lib::SaveBytes big(lib::SAVE_SIZE_LIMIT + 1, 'x');
  struct Row {
    const char* what;
    std::optional<std::string> header;
    lib::SaveBody body;
    bool folder_ok;
    bool lose_job;
    std::string message;
  } rows[] = {
      {"missing header before a bad body", std::nullopt, boost::json::value(nullptr), true, false,
       kInvalidName},
      {"empty name, bad body: the body first", "", boost::json::parse("[1.0]"), true, false,
       kUnreadableBody},
      {"empty name, too large: the size first", "", big, true, false, kTooLarge},
      {"empty name", "", raw("x"), true, false, kInvalidName},
      {"bad body before the folder", "a.txt", boost::json::parse("{}"), false, false,
       kUnreadableBody},
      {"missing header before JSON that does not parse", std::nullopt, lib::UnparsedJson{}, true,
       false, kInvalidName},
      {"undecodable header before JSON that does not parse", "%zz", lib::UnparsedJson{}, true,
       false, kInvalidName},
      {"JSON that does not parse after the name", "a.txt", lib::UnparsedJson{}, true, false,
       kUnreadableBody},
      {"no folder", "a.txt", raw("x"), false, false, "UNSUPPORTED"},
      {"lost job", "a.txt", raw("x"), true, true, kNotSaved},
      {"refused type", "setup.exe", raw("MZ"), true, false, kExecutable},
  };
  for (auto& row : rows) {
    folder_ok = row.folder_ok;
    lose_job = row.lose_job;
    auto answer = save(row.header, std::move(row.body));
    ASSERT_FALSE(answer) << row.what;
    EXPECT_EQ(answer.error(), row.message) << row.what;
  }
  // No failing row may leave a file or a saved-download record behind.
  EXPECT_TRUE(files.names("/dl").empty());
  EXPECT_FALSE(saved.is_saved_download("/dl/a.txt"));
  // Only the rows that got past the body asked for the folder; only those past it ran a job.
  EXPECT_EQ(folder_calls, 5);
  EXPECT_EQ(jobs, 4);
}

// Only recorded paths reach the opener. A doubled separator still matches the record, but a
// different letter case does not. An opener failure answers kRevealFailed instead of the opener's
// own text, so three calls reach the opener: both accepted paths and the failing one.
TEST(RevealSaved, OnlySavedPathsReachTheOpener) {
  downloads::SavedDownloads saved;
  saved.record_saved_download("/dl/report.pdf");
  std::vector<std::filesystem::path> revealed;
  bool opener_ok = true;
  lib::RevealFn reveal = [&](const std::filesystem::path& p) -> base::Result<void, std::string> {
    revealed.push_back(p);
    if (!opener_ok) return base::unexpected(std::string("no file manager"));
    return {};
  };
  struct Row {
    const char* path;
    bool opener_ok;
    std::optional<std::string> error;
  } rows[] = {
      {"/dl/report.pdf", true, std::nullopt},
      {"/dl//report.pdf", true, std::nullopt},
      {"/dl/Report.pdf", true, kNotOurs},
      {"/dl/other.pdf", true, kNotOurs},
      {"/dl/report.pdf", false, kRevealFailed},
  };
  for (const auto& row : rows) {
    opener_ok = row.opener_ok;
    auto answer = lib::reveal_saved(row.path, saved, reveal);
    if (!row.error) {
      EXPECT_TRUE(answer) << row.path;
    } else {
      ASSERT_FALSE(answer) << row.path;
      EXPECT_EQ(answer.error(), *row.error) << row.path;
    }
  }
  EXPECT_EQ(revealed.size(), 3u);  // the two refused paths never reached the opener
}

}  // namespace
