// Unique names, finalisation, the stale-partial sweep and saving on real files in a private
// folder, through the Linux stand-ins and through the Win32 calls alike: CREATE_NEW numbering,
// the replace-rename, the zone record and the sweep by last-write file time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "platform/files.h"
#include "src/downloads/downloads.h"
#include "src/lib/save/save_download.h"
#include "tests/downloads/test_support.h"
#include "tests/windows/wine.h"

namespace {

using downloads_test::make_link;
using downloads_test::read_file;
using downloads_test::TempFolder;
using downloads_test::write_file;
using downloads_test::zone_stream;
using windows_test::under_wine;
namespace fs = std::filesystem;

platform::Files& files() { return platform::system_files(); }

lib::SaveBytes raw(std::string_view s) { return lib::SaveBytes(s.begin(), s.end()); }

// A path as the commands answer it: UTF-8 text.
std::string text(const fs::path& p) { return platform::path_to_utf8_lossy(p); }

const std::string kRecord = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n";
constexpr platform::FileTime kSecond = platform::kFileTimeTicksPerSecond;
constexpr platform::FileTime kDay = 24 * 60 * 60 * kSecond;

class OnDisk : public ::testing::Test {
 protected:
  // The zone record is asserted wherever the file system keeps one.
  void expect_zone_record(const fs::path& file) {
    if (streams) {
      EXPECT_EQ(zone_stream(file), kRecord) << text(file);
    }
  }
  TempFolder dir;
  bool streams = downloads_test::keeps_zone_streams(dir.path());
};

#ifndef _WIN32
TEST_F(OnDisk, XattrsAreAvailableWhereTheSuiteRuns) {
  // The test folders are on the real disk; if this fails, the zone checks below check nothing.
  EXPECT_TRUE(streams) << dir.path() << " does not keep user extended attributes";
}
#endif

TEST_F(OnDisk, UniqueFileNumbering) {
  write_file(dir / "a.txt", "");
  write_file(dir / "a (1).txt", "");
  write_file(dir / "README", "");
  write_file(dir / "x.pdf.pelmdownload", "");
  fs::create_directory(dir / "f.txt");
  struct Row {
    const char* name;
    const char* want;
  };
  std::vector<Row> rows = {
      {"a.txt", "a (2).txt"},
      {"README", "README (1)"},
      {"x.pdf.pelmdownload", "x.pdf (1).pelmdownload"},
      {"f.txt", "f (1).txt"},  // a folder holds its name
      {"\u00E9t\u00E9.txt", "\u00E9t\u00E9.txt"},
  };
  if (make_link(dir / "l.txt", dir / "nowhere", false)) {
    rows.push_back({"l.txt", "l (1).txt"});  // and so does a dangling link
  }
#ifdef _WIN32
  rows.push_back({"A.TXT", "A (3).TXT"});  // names are compared without regard to case
#endif
  for (const auto& row : rows) {
    auto created = downloads::create_unique_file(files(), dir.path(), row.name);
    ASSERT_TRUE(created) << row.name << ": " << created.error().error.code;
    EXPECT_EQ(created->path, dir / row.want) << row.name;
    EXPECT_TRUE(fs::is_regular_file(created->path)) << row.name;
    EXPECT_EQ(fs::file_size(created->path), 0u) << row.name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

#ifndef _WIN32
std::string hangul(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\uD55C";
  return out;
}

std::string number(int i) {
  return i == 0 ? std::string() : " (" + std::to_string(i) + ")";
}

// 96 syllables and ".pdf" are 100 characters, which the naming rule keeps, and 292 bytes, which
// Linux file systems refuse: every candidate is fitted to 255 bytes, numbers up to 999 included,
// each keeping as much of the stem as fits beside its own number. A name of 250 bytes is whole
// for as long as its number fits beside it (255 bytes at " (99)").
TEST_F(OnDisk, LongNamesAreFittedToTheFileSystemUpToTheLastNumber) {
  const std::string name = hangul(96) + ".pdf";
  auto unfitted = files().create_new(dir / name);
  ASSERT_FALSE(unfitted) << "this file system takes names of 292 bytes: the test proves nothing";
  ASSERT_EQ(unfitted.error().code, platform::kErrorFilenameExcedRange);
  struct Row {
    std::string name;
    int syllables[4];             // kept beside no number, and numbers of one, two and three digits
    std::string extension, tail;  // before and after the number
  } rows[] = {
      {name, {83, 82, 82, 81}, "", ".pdf"},
      {name + ".pelmdownload", {79, 78, 77, 77}, ".pdf", ".pelmdownload"},
      {hangul(82) + ".pdf", {82, 82, 82, 81}, "", ".pdf"},
  };
  for (const auto& row : rows) {
    // A folder per row: the rows' numbered names overlap.
    const fs::path folder = dir / std::to_string(&row - rows);
    ASSERT_TRUE(fs::create_directory(folder));
    // Each call walks every earlier candidate, so the names between the checked numbers are made
    // directly: a candidate that differs from its expected name would be free and taken at the
    // next checked number. This keeps the case linear rather than a million failed creates.
    const std::set<int> checked = {0, 1, 2, 9, 10, 11, 99, 100, 101, 500, 998, 999};
    for (int i = 0; i < downloads::UNIQUE_NAME_CANDIDATES; ++i) {
      const int digits = i == 0 ? 0 : i < 10 ? 1 : i < 100 ? 2 : 3;
      const fs::path expected =
          folder / (hangul(row.syllables[digits]) + row.extension + number(i) + row.tail);
      if (!checked.count(i)) {
        auto made = files().create_new(expected);
        ASSERT_TRUE(made) << i << ": " << made.error().code;
        ASSERT_TRUE(made->close());
        continue;
      }
      auto created = downloads::create_unique_file(files(), folder, row.name);
      ASSERT_TRUE(created) << i << ": " << created.error().error.code;
      ASSERT_EQ(created->path, expected) << i;
    }
    auto full = downloads::create_unique_file(files(), folder, row.name);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error.code, platform::kErrorAlreadyExists);
    EXPECT_EQ(downloads_test::names_in(folder).size(), 1000u);
  }
}

// The partial file and the final file are fitted each on its own: finalising takes the final
// name from the download's name, not from the shortened partial name.
TEST_F(OnDisk, ALongDownloadNameIsFinalisedUnderItsFittedName) {
  const std::string name = hangul(96) + ".pdf";
  for (const std::string& final_name : {hangul(83) + ".pdf", hangul(82) + " (1).pdf"}) {
    auto partial = downloads::create_unique_file(files(), dir.path(),
                                                 name + std::string(downloads::PARTIAL_SUFFIX));
    ASSERT_TRUE(partial) << partial.error().error.code;
    EXPECT_EQ(partial->path, dir / (hangul(79) + ".pdf.pelmdownload"));
    ASSERT_TRUE(files().write(partial->handle, "downloaded"));
    ASSERT_TRUE(partial->handle.close());
    auto done = downloads::finalize_download(files(), dir.path(), name, partial->path);
    ASSERT_TRUE(done) << done.error().error.code;
    EXPECT_EQ(*done, dir / final_name);
    EXPECT_EQ(read_file(*done), "downloaded");
    EXPECT_FALSE(fs::exists(partial->path));
    expect_zone_record(*done);
  }
}

// A name of 249 to 255 bytes fits the file system, so its first save keeps it whole; a later save
// cuts the stem only when its number does not fit beside it. Three downloads of one name run at
// once: their partial files (the name and the suffix, beyond 255 bytes) are shortened and
// numbered, and finalised in the reverse order they still take the download's own name, then its
// numbered names. The stems begin with ASCII letters and end in syllables, so that each cut falls
// inside a three-byte character.
TEST_F(OnDisk, NamesThatFitAreSavedWholeAndNumberedAsFarAsTheNumberAllows) {
  auto a = [](int n) { return std::string(n, 'a'); };
  struct Row {
    std::size_t bytes;
    std::string name;
    std::string numbered;  // the stem of the second and third saves
  } rows[] = {
      {249, a(2) + hangul(81) + ".pdf", a(2) + hangul(81)},
      {250, hangul(82) + ".pdf", hangul(82)},
      {251, a(1) + hangul(82) + ".pdf", a(1) + hangul(82)},  // " (2)": 255 bytes
      {252, a(2) + hangul(82) + ".pdf", a(2) + hangul(81)},
      {253, hangul(83) + ".pdf", hangul(82)},
      {254, a(1) + hangul(83) + ".pdf", a(1) + hangul(82)},
      {255, a(2) + hangul(83) + ".pdf", a(2) + hangul(81)},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.name.size(), row.bytes);
    const fs::path folder = dir / std::to_string(row.bytes);
    ASSERT_TRUE(fs::create_directory(folder));
    std::vector<fs::path> partials;
    for (int d = 0; d < 3; ++d) {
      auto partial = downloads::create_unique_file(
          files(), folder, row.name + std::string(downloads::PARTIAL_SUFFIX));
      ASSERT_TRUE(partial) << row.bytes << ": " << partial.error().error.code;
      const std::string leaf = text(partial->path.filename());
      EXPECT_LE(leaf.size(), 255u) << leaf;
      EXPECT_TRUE(leaf.ends_with(".pdf" + number(d) + ".pelmdownload")) << leaf;
      ASSERT_TRUE(files().write(partial->handle, "download " + std::to_string(d)));
      ASSERT_TRUE(partial->handle.close());
      partials.push_back(partial->path);
    }
    for (int k = 0; k < 3; ++k) {
      const int d = 2 - k;
      auto done = downloads::finalize_download(files(), folder, row.name, partials[d]);
      ASSERT_TRUE(done) << row.bytes << ": " << done.error().error.code;
      EXPECT_EQ(text(*done), text(folder / (k == 0 ? row.name : row.numbered + number(k) + ".pdf")))
          << row.bytes << " save " << k;
      EXPECT_EQ(read_file(*done), "download " + std::to_string(d)) << row.bytes;
      EXPECT_FALSE(fs::exists(partials[d])) << row.bytes;
      expect_zone_record(*done);
    }
    EXPECT_EQ(downloads_test::names_in(folder).size(), 3u) << row.bytes;
  }
}
#endif

TEST_F(OnDisk, UniqueFileInAMissingFolderFailsAtOnce) {
  auto created = downloads::create_unique_file(files(), dir / "missing", "a.txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().error.code, platform::kErrorPathNotFound);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(OnDisk, SixteenThreadsGetSixteenFiles) {
  constexpr int kThreads = 16;
  std::vector<fs::path> paths(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto created = downloads::create_unique_file(files(), dir.path(), "same.pdf");
      if (!created) return;
      paths[t] = created->path;
      (void)files().write(created->handle, std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(distinct.count(fs::path()), 0u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read_file(paths[t]), std::to_string(t));
  EXPECT_TRUE(distinct.count(dir / "same.pdf"));
  EXPECT_TRUE(distinct.count(dir / "same (15).pdf"));
}

TEST_F(OnDisk, FinalizeTakesANumberedNameWithTheRecord) {
  write_file(dir / "a.pdf", "someone else's");
  write_file(dir / "a.pdf.pelmdownload", "downloaded");
  // An earlier, different zone record is replaced by ours.
  if (streams) {
    ASSERT_TRUE(files().write_stream(dir / "a.pdf.pelmdownload", "Zone.Identifier",
                                     "[ZoneTransfer]\r\nZoneId=2\r\nReferrerUrl=http://x/\r\n"));
  }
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
    expect_zone_record(*done);
  }
}

TEST_F(OnDisk, FinalizeOfAVanishedPartialRemovesThePlaceholder) {
  auto done = downloads::finalize_download(files(), dir.path(), "a.pdf", dir / "gone.pelmdownload",
                                           downloads::FinalizeSettings{std::chrono::milliseconds(1)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, platform::kErrorFileNotFound);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

#ifdef _WIN32
TEST_F(OnDisk, FiveFailedRenamesRemoveThePlaceholderAndKeepThePartial) {
  write_file(dir / "b.pdf.pelmdownload", "data");
  // Another program holds the partial file open without delete sharing: it cannot be renamed.
  HANDLE held = CreateFileW((dir / "b.pdf.pelmdownload").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  auto done = downloads::finalize_download(files(), dir.path(), "b.pdf", dir / "b.pdf.pelmdownload",
                                           {std::chrono::milliseconds(20)});
  const auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(held);
  ASSERT_FALSE(done);
  EXPECT_GE(took, std::chrono::milliseconds(80)) << "four pauses between five attempts";
  EXPECT_FALSE(fs::exists(dir / "b.pdf")) << "the placeholder is deleted again";
  EXPECT_EQ(read_file(dir / "b.pdf.pelmdownload"), "data");
}
#endif

TEST_F(OnDisk, SweepRemovesOnlyStalePartialFilesByLastWriteTime) {
  const platform::FileTime now = files().system_time();
  auto make = [&](const std::string& name, platform::FileTime last_write) {
    write_file(dir / name, "");
    downloads_test::set_last_write(dir / name, last_write);
  };
  make("old.pelmdownload", now - kDay - kSecond);
  make("young.pelmdownload", now - kDay + 60 * kSecond);
  make("future.pelmdownload", now + 3600 * kSecond);
  make("x.pelmdownload.txt", now - 10 * kDay);
  make(".pelmdownload", now - kDay - kSecond);
  make("a.pdf (1).pelmdownload", now - 2 * kDay);
  make("\u00E9t\u00E9.pdf.pelmdownload", now - 2 * kDay);
  fs::create_directory(dir / "old.dir.pelmdownload");
  downloads_test::set_last_write(dir / "old.dir.pelmdownload", now - 2 * kDay);
  make("target", now);
  fs::create_directory(dir / "sub");
  write_file(dir.path() / "sub" / "deep.pelmdownload", "");
  downloads_test::set_last_write(dir.path() / "sub" / "deep.pelmdownload", now - 2 * kDay);
  std::vector<std::string> want = {"future.pelmdownload", "old.dir.pelmdownload", "sub", "target",
                                   "x.pelmdownload.txt", "young.pelmdownload"};
  // Links are left alone, however old, dangling or not.
  auto old_link = [&](const std::string& name, const std::string& target) {
    if (!make_link(dir / name, dir / target, false)) return;
    downloads_test::set_last_write(dir / name, now - 2 * kDay);
    want.push_back(name);
  };
  old_link("link.pelmdownload", "target");
  old_link("dangling.pelmdownload", "nowhere");
  std::sort(want.begin(), want.end());

  downloads::remove_stale_partials(files(), dir.path());

  EXPECT_EQ(downloads_test::names_in(dir.path()), want);
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "deep.pelmdownload"));
}

TEST_F(OnDisk, SweepOfAMissingFolderEndsQuietly) {
  downloads::remove_stale_partials(files(), dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The save command on real files, its file work on a real thread pool.
class SaveOnDisk : public OnDisk {
 protected:
  base::Result<std::string, std::string> save(std::optional<std::string> header, lib::SaveBody body,
                                              fs::path folder = {}) {
    if (folder.empty()) folder = dir.path();
    lib::FolderResolver resolve = [folder]() -> base::Result<fs::path, std::string> {
      return folder;
    };
    lib::BlockingRunner runner =
        [this](lib::SaveJob job) -> boost::asio::awaitable<std::optional<lib::SaveOutcome>> {
      auto home = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(pool.get_executor(), boost::asio::use_awaitable);
      std::optional<lib::SaveOutcome> outcome = job();
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      co_return outcome;
    };
    return downloads_test::run_to_end(
        lib::save_download(files(), saved, header, std::move(body), resolve, runner));
  }
  boost::asio::thread_pool pool{2};
  downloads::SavedDownloads saved;
};

TEST_F(SaveOnDisk, SavedFilesAreCompleteMarkedAndAnsweredAsThePlatformsPaths) {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto first = save("report.pdf", raw(bytes));
  auto second = save("report.pdf", raw(bytes));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, text(dir / "report.pdf"));
  EXPECT_EQ(*second, text(dir / "report (1).pdf"));
  for (const auto* answer : {&*first, &*second}) {
    const fs::path file = platform::path_from_utf8(*answer);
    EXPECT_EQ(read_file(file), bytes);
    // Under Wine the "stream" is the file of that name beside it.
    expect_zone_record(file);
    EXPECT_TRUE(saved.is_saved_download(*answer));
  }

  auto json = save("%C3%A9t%C3%A9.txt", boost::json::parse("[0,255]"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, text(dir / "\u00E9t\u00E9.txt"));
  EXPECT_EQ(read_file(dir / "\u00E9t\u00E9.txt"), std::string("\x00\xFF", 2));
  expect_zone_record(dir / "\u00E9t\u00E9.txt");

  auto device = save("CON.txt", raw("c"));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, text(dir / "_CON.txt"));
  EXPECT_EQ(read_file(dir / "_CON.txt"), "c");

  auto empty = save("a+b.txt", boost::json::parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, text(dir / "a+b.txt"));
  EXPECT_EQ(fs::file_size(dir / "a+b.txt"), 0u);
  expect_zone_record(dir / "a+b.txt");
}

#ifndef _WIN32
TEST_F(SaveOnDisk, ALongNameIsSavedUnderItsFittedName) {
  auto syllables = [](std::string_view syllable, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += syllable;
    return out;
  };
  // Percent-encoded as the page sends it: 96 syllables and ".pdf" (292 bytes) are cut for each
  // save, 82 and ".pdf" (250 bytes) fit and are cut only where the number does not fit beside them.
  struct Row {
    std::string header, first, second;
  } rows[] = {
      {syllables("%ED%95%9C", 96) + ".pdf", hangul(83) + ".pdf", hangul(82) + " (1).pdf"},
      {syllables("%EA%B0%80", 82) + ".pdf", syllables("\uAC00", 82) + ".pdf",
       syllables("\uAC00", 82) + " (1).pdf"},
  };
  for (const auto& row : rows) {
    for (const std::string& want : {row.first, row.second}) {
      auto answer = save(row.header, raw(want));
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, text(dir / want));
      EXPECT_EQ(read_file(platform::path_from_utf8(*answer)), want);
      expect_zone_record(platform::path_from_utf8(*answer));
    }
  }
}
#endif

TEST_F(SaveOnDisk, SizeLimitIsInclusive) {
  lib::SaveBytes limit(lib::SAVE_SIZE_LIMIT, 'z');
  auto accepted = save("big.bin", limit);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(fs::file_size(platform::path_from_utf8(*accepted)), 67'108'864u);
  limit.push_back('z');
  auto refused = save("bigger.bin", std::move(limit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "파일이 너무 커서 저장하지 못했습니다.");
  EXPECT_FALSE(fs::exists(dir / "bigger.bin"));
}

TEST_F(SaveOnDisk, RefusalsCreateNothing) {
  auto exe = save("setup.exe", raw("MZ"));
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error(), "실행 파일 형식은 저장하지 않습니다.");
  EXPECT_FALSE(fs::exists(dir / "setup.exe"));
  auto missing = save("a.txt", raw("x"), dir / "Downloads");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "다운로드 폴더에 파일을 만들지 못했습니다.");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SaveOnDisk, RevealAcceptsTheAnsweredPathOnly) {
  auto answer = save("report.pdf", raw("x"));
  ASSERT_TRUE(answer);
  int opened = 0;
  lib::RevealFn reveal = [&](const fs::path& p) -> base::Result<void, std::string> {
    ++opened;
    if (!fs::exists(p)) return base::unexpected(std::string("absent"));
    return {};
  };
  EXPECT_TRUE(lib::reveal_saved(*answer, saved, reveal));
#ifdef _WIN32
  // Either separator names the same file.
  std::string slashes = *answer;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  EXPECT_TRUE(lib::reveal_saved(slashes, saved, reveal));
#else
  std::string doubled = *answer;
  doubled.insert(doubled.rfind('/'), "/");
  EXPECT_TRUE(lib::reveal_saved(doubled, saved, reveal));
#endif
  EXPECT_EQ(lib::reveal_saved(text(dir / "Report.pdf"), saved, reveal).error(),
            "이 앱이 저장한 파일만 열 수 있습니다.")
      << "another letter case is another path";
  EXPECT_EQ(opened, 2);
  // Deleted after saving: still ours, but the opener fails.
  fs::remove(platform::path_from_utf8(*answer));
  EXPECT_EQ(lib::reveal_saved(*answer, saved, reveal).error(), "폴더를 열지 못했습니다.");
}

}  // namespace
