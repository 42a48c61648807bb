// Unique names, finalisation, the stale-partial sweep and saving on real files through the Win32
// calls: CREATE_NEW numbering, the replace-rename, the zone stream and the sweep by last-write
// file time.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "platform/files.h"
#include "src/downloads/downloads.h"
#include "src/lib/save/save_download.h"
#include "tests/windows/support.h"

namespace {

namespace fs = std::filesystem;
using windows_test::read_file;
using windows_test::read_stream;
using windows_test::TempFolder;
using windows_test::under_wine;
using windows_test::write_file;

// Every test goes through the system implementation, so each call here reaches the Win32 file
// calls rather than a test double.
platform::Files& files() { return platform::system_files(); }

// Finalisation must leave exactly this zone record on a finished file; tests compare it byte for
// byte, CRLF line ends included, so any change to the written record must be made here too.
const std::string kRecord = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n";
constexpr platform::FileTime kSecond = platform::kFileTimeTicksPerSecond;
// One day in file-time ticks; the sweep test places times a second past and a minute short of this
// one-day boundary.
constexpr platform::FileTime kDay = 24 * 60 * 60 * kSecond;

// Answers from save_download are UTF-8 text, so expected paths are put in the same form before
// comparing.
std::string text(const fs::path& p) { return platform::path_to_utf8_lossy(p); }

TEST(WindowsUniqueFile, CreateNewNumbering) {
  TempFolder dir;
  // The taken names: "a.txt" and "a (1).txt" leave 2 as the next number for "a", README has no
  // extension, and the folder "f.txt" shows that any existing entry, not only a file, blocks a
  // name.
  write_file(dir / "a.txt", "");
  write_file(dir / "a (1).txt", "");
  write_file(dir / "README", "");
  write_file(dir / "x.pdf.pelmdownload", "");
  fs::create_directory(dir / "f.txt");
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {
      {"a.txt", "a (2).txt"},
      {"README", "README (1)"},
      {"x.pdf.pelmdownload", "x.pdf (1).pelmdownload"},
      {"f.txt", "f (1).txt"},  // a folder holds its name
      {"\u00E9t\u00E9.txt", "\u00E9t\u00E9.txt"},
      {"A.TXT", "A (3).TXT"},  // names are compared without regard to case
  };
  // Rows run in order and each leaves its file behind, so later rows see earlier ones: "A.TXT"
  // meets "a.txt", "a (1).txt" and the "a (2).txt" made by the first row, all equal without regard
  // to case, and lands on 3.
  for (const auto& row : rows) {
    auto created = downloads::create_unique_file(files(), dir.path(), row.name);
    ASSERT_TRUE(created) << row.name << ": " << created.error().error.code;
    EXPECT_EQ(created->path, dir / row.want) << row.name;
    EXPECT_TRUE(fs::is_regular_file(created->path)) << row.name;
    // The file is made empty; the caller writes through the returned handle.
    EXPECT_EQ(fs::file_size(created->path), 0u) << row.name;
  }

  // A missing parent folder fails with kErrorPathNotFound instead of trying numbered names, and no
  // folder is created.
  auto missing = downloads::create_unique_file(files(), dir / "missing", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.code, platform::kErrorPathNotFound);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WindowsUniqueFile, SixteenThreadsGetSixteenFiles) {
  TempFolder dir;
  constexpr int kThreads = 16;
  std::vector<fs::path> paths(kThreads);
  std::vector<std::thread> threads;
  // A start barrier: each thread counts itself in, then spins until all sixteen have arrived, so
  // the sixteen creations overlap instead of running one after another.
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto created = downloads::create_unique_file(files(), dir.path(), "same.pdf");
      // A failed thread leaves an empty path in its slot, which the distinct count and the check
      // for fs::path() below catch.
      if (!created) return;
      paths[t] = created->path;
      (void)files().write(created->handle, std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), std::size_t(kThreads));
  EXPECT_EQ(distinct.count(fs::path()), 0u);
  // Each file holds its own thread's number, so no two threads were handed the same file.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read_file(paths[t]), std::to_string(t));
  // With sixteen distinct names taken from the bare name upward, the test expects the last one to
  // be numbered 15.
  EXPECT_TRUE(distinct.count(dir / "same (15).pdf"));
}

TEST(WindowsFinalize, RenamesOntoANumberedNameWithTheZoneRecord) {
  TempFolder dir;
  // "a.pdf" is held by another file, so finalisation must choose "a (1).pdf" and leave that file's
  // content alone.
  write_file(dir / "a.pdf", "someone else's");
  write_file(dir / "a.pdf.pelmdownload", "downloaded");
  // An earlier, different zone record is replaced by ours.
  ASSERT_TRUE(files().write_stream(dir / "a.pdf.pelmdownload", "Zone.Identifier",
                                   "[ZoneTransfer]\r\nZoneId=2\r\nReferrerUrl=http://x/\r\n"));
  // Takes the folder, the wanted name and the partial file, and returns the final path on success.
  auto done = downloads::finalize_download(files(), dir.path(), "a.pdf", dir / "a.pdf.pelmdownload");
  ASSERT_TRUE(done) << done.error().error.code;
  EXPECT_EQ(*done, dir / "a (1).pdf");
  EXPECT_EQ(read_file(*done), "downloaded");
  EXPECT_FALSE(fs::exists(dir / "a.pdf.pelmdownload"));
  EXPECT_EQ(read_file(dir / "a.pdf"), "someone else's");
  if (under_wine()) {
    // Wine keeps the record in a file named "a.pdf.pelmdownload:Zone.Identifier", which the
    // rename leaves behind; Windows moves the stream with its file.
    EXPECT_EQ(read_file(dir / "a.pdf.pelmdownload:Zone.Identifier"), kRecord);
  } else {
    EXPECT_EQ(read_stream(*done, "Zone.Identifier"), kRecord);
  }
}

TEST(WindowsFinalize, FiveFailedRenamesRemoveThePlaceholderAndKeepThePartial) {
  TempFolder dir;
  write_file(dir / "b.pdf.pelmdownload", "data");
  // Another program holds the partial file open without delete sharing: it cannot be renamed.
  HANDLE held = CreateFileW((dir / "b.pdf.pelmdownload").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Timing starts before the call so the measured span covers every pause between attempts.
  const auto start = std::chrono::steady_clock::now();
  // The last argument sets a 20 ms pause between attempts; five attempts have four pauses, so the
  // call takes at least 80 ms.
  auto done = downloads::finalize_download(files(), dir.path(), "b.pdf", dir / "b.pdf.pelmdownload",
                                           {std::chrono::milliseconds(20)});
  const auto took = std::chrono::steady_clock::now() - start;
  // The handle is closed only after the call returns, so every attempt meets the held file.
  CloseHandle(held);
  ASSERT_FALSE(done);
  EXPECT_GE(took, std::chrono::milliseconds(80)) << "four pauses between five attempts";
  // The wanted name is reserved as an empty placeholder before renaming; after the last failure it
  // is deleted so no empty file is left under that name.
  EXPECT_FALSE(fs::exists(dir / "b.pdf")) << "the placeholder is deleted again";
  // The partial keeps its data, so the download is not lost.
  EXPECT_EQ(read_file(dir / "b.pdf.pelmdownload"), "data");
}

TEST(WindowsSweep, RemovesOnlyStalePartialFilesByLastWriteTime) {
  TempFolder dir;
  // Times are set relative to the clock the sweep reads, so the one-day cut-off is tested from
  // both sides.
  const platform::FileTime now = files().system_time();
  auto make = [&](const std::string& name, platform::FileTime last_write) {
    write_file(dir / name, "");
    windows_test::set_last_write(dir / name, last_write);
  };
  make("old.pelmdownload", now - kDay - kSecond);
  make("young.pelmdownload", now - kDay + 60 * kSecond);
  // A last-write time in the future does not count as stale.
  make("future.pelmdownload", now + 3600 * kSecond);
  // Only names ending in ".pelmdownload" count; this one survives although ten days old.
  make("x.pelmdownload.txt", now - 10 * kDay);
  // A name that is only the suffix is still a partial and is removed.
  make(".pelmdownload", now - kDay - kSecond);
  make("a.pdf (1).pelmdownload", now - 2 * kDay);
  make("\u00E9t\u00E9.pdf.pelmdownload", now - 2 * kDay);
  // A folder with the suffix is kept however old: only files are removed.
  fs::create_directory(dir / "old.dir.pelmdownload");
  windows_test::set_last_write(dir / "old.dir.pelmdownload", now - 2 * kDay);
  fs::create_directory(dir / "sub");
  // The sweep does not descend into subfolders, so this old partial stays.
  make("sub\\deep.pelmdownload", now - 2 * kDay);

  downloads::remove_stale_partials(files(), dir.path());

  EXPECT_EQ(windows_test::names_in(dir.path()),
            (std::vector<std::string>{"future.pelmdownload", "old.dir.pelmdownload", "sub",
                                      "x.pelmdownload.txt", "young.pelmdownload"}));
  EXPECT_TRUE(fs::exists(dir / "sub\\deep.pelmdownload"));
  // A missing folder ends the sweep with nothing removed and no failure.
  downloads::remove_stale_partials(files(), dir / "missing");  // ends quietly
}

class WindowsSave : public ::testing::Test {
 protected:
  // Runs save_download end to end on real files: the resolver always answers the given folder, and
  // the runner moves each blocking job onto the pool and back.
  base::Result<std::string, std::string> save(std::optional<std::string> header, lib::SaveBody body,
                                              fs::path folder = {}) {
    // An empty folder argument means the test's own temporary folder.
    if (folder.empty()) folder = dir.path();
    lib::FolderResolver resolve = [folder]() -> base::Result<fs::path, std::string> {
      return folder;
    };
    lib::BlockingRunner runner =
        [this](lib::SaveJob job) -> boost::asio::awaitable<std::optional<lib::SaveOutcome>> {
      // The runner keeps its starting executor, hops to the pool to run the blocking job, then
      // posts back so the coroutine resumes where it began.
      auto home = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(pool.get_executor(), boost::asio::use_awaitable);
      std::optional<lib::SaveOutcome> outcome = job();
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      co_return outcome;
    };
    // run_to_end drives the coroutine to completion; saved records each file saved here, which
    // reveal_saved consults later.
    return downloads_test::run_to_end(
        lib::save_download(files(), saved, header, std::move(body), resolve, runner));
  }
  void expect_zone_record(const std::string& answer) {
    const fs::path file = platform::path_from_utf8(answer);
    // Under Wine the "stream" is the file of that name beside it.
    EXPECT_EQ(read_stream(file, "Zone.Identifier"), kRecord) << answer;
  }
  // Members are destroyed in reverse order, so saved goes first, then the pool joins its threads,
  // and only then is the temporary folder removed under them.
  TempFolder dir;
  boost::asio::thread_pool pool{2};
  downloads::SavedDownloads saved;
};

// Wraps text as a raw byte body; the JSON array form is the other body kind.
lib::SaveBytes raw(std::string_view s) { return lib::SaveBytes(s.begin(), s.end()); }

TEST_F(WindowsSave, SavedFilesAreCompleteMarkedAndAnsweredAsWindowsPaths) {
  // A 1 MiB body whose byte at i is i*7 cut to a char, so a dropped or shifted chunk changes the
  // content.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  auto first = save("report.pdf", raw(bytes));
  // A second save of the same name is numbered, as in create_unique_file.
  auto second = save("report.pdf", raw(bytes));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, text(dir / "report.pdf"));
  EXPECT_EQ(*second, text(dir / "report (1).pdf"));
  for (const auto* answer : {&*first, &*second}) {
    EXPECT_EQ(read_file(platform::path_from_utf8(*answer)), bytes);
    expect_zone_record(*answer);
  }

  // The name is percent-decoded from UTF-8, and the JSON array [0,255] becomes the two bytes 0x00
  // and 0xFF.
  auto json = save("%C3%A9t%C3%A9.txt", boost::json::parse("[0,255]"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, text(dir / "\u00E9t\u00E9.txt"));
  EXPECT_EQ(read_file(dir / "\u00E9t\u00E9.txt"), std::string("\x00\xFF", 2));
  // A reserved device name gets an underscore prefix, so the data lands in a file and not on the
  // device.
  auto device = save("CON.txt", raw("c"));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, text(dir / "_CON.txt"));
  EXPECT_EQ(read_file(dir / "_CON.txt"), "c");

  // An executable type is refused with a fixed message and leaves no file; a missing folder gives
  // another. Both are compared verbatim.
  auto exe = save("setup.exe", raw("MZ"));
  EXPECT_EQ(exe.error(), "실행 파일 형식은 저장하지 않습니다.");
  auto missing = save("a.txt", raw("x"), dir / "Downloads");
  EXPECT_EQ(missing.error(), "다운로드 폴더에 파일을 만들지 못했습니다.");
  EXPECT_FALSE(fs::exists(dir / "setup.exe"));
}

TEST_F(WindowsSave, RevealAcceptsTheAnsweredPathWithEitherSeparator) {
  auto answer = save("report.pdf", raw("x"));
  ASSERT_TRUE(answer);
  int opened = 0;
  // The reveal function only counts calls, so the test sees which paths were let through without
  // starting a window.
  lib::RevealFn reveal = [&](const fs::path&) -> base::Result<void, std::string> {
    ++opened;
    return {};
  };
  EXPECT_TRUE(lib::reveal_saved(*answer, saved, reveal));
  // The same answer with forward slashes must still be accepted.
  std::string slashes = *answer;
  for (char& c : slashes)
    if (c == '\\') c = '/';
  EXPECT_TRUE(lib::reveal_saved(slashes, saved, reveal));
  // Matching is case-sensitive: "Report.pdf" is the same file on Windows, yet it is refused and
  // reveal is not called.
  EXPECT_EQ(lib::reveal_saved(text(dir / "Report.pdf"), saved, reveal).error(),
            "이 앱이 저장한 파일만 열 수 있습니다.")
      << "another letter case is another path";
  // Two paths accepted and one refused give exactly two calls.
  EXPECT_EQ(opened, 2);
}

}  // namespace
