// Naming, finalisation, the sweep and saving on real files in a private folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "platform/files.h"
#include "src/downloads/downloads.h"
#include "src/lib/save/save_download.h"
#include "tests/downloads/test_support.h"

namespace {

using downloads_test::read_file;
using downloads_test::TempFolder;
using downloads_test::write_file;
using downloads_test::zone_stream;
namespace fs = std::filesystem;

platform::Files& files() { return platform::system_files(); }

lib::SaveBytes raw(std::string_view s) { return lib::SaveBytes(s.begin(), s.end()); }

const std::string kRecord = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n";

class OnDisk : public ::testing::Test {
 protected:
  // The zone record is asserted wherever the file system keeps user extended attributes.
  void expect_zone_record(const fs::path& file) {
    if (xattrs) {
      EXPECT_EQ(zone_stream(file), kRecord) << file;
    }
  }
  TempFolder dir;
  bool xattrs = downloads_test::supports_user_xattrs(dir.path());
};

TEST_F(OnDisk, XattrsAreAvailableWhereTheSuiteRuns) {
  // The test folders are on the real disk; if this fails, the zone checks below check nothing.
  EXPECT_TRUE(xattrs) << dir.path() << " does not keep user extended attributes";
}

TEST_F(OnDisk, UniqueFileNumbering) {
  write_file(dir / "a.txt", "");
  write_file(dir / "a (1).txt", "");
  write_file(dir / "README", "");
  write_file(dir / "x.pdf.pelmdownload", "");
  fs::create_symlink(dir / "nowhere", dir / "l.txt");
  fs::create_directory(dir / "f.txt");
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {
      {"a.txt", "a (2).txt"},
      {"README", "README (1)"},
      {"x.pdf.pelmdownload", "x.pdf (1).pelmdownload"},
      {"l.txt", "l (1).txt"},  // a dangling link holds its name
      {"f.txt", "f (1).txt"},  // and so does a folder
      {"\u00E9t\u00E9.txt", "\u00E9t\u00E9.txt"},
  };
  for (const auto& row : rows) {
    auto created = downloads::create_unique_file(files(), dir.path(), row.name);
    ASSERT_TRUE(created) << row.name;
    EXPECT_EQ(created->path, dir / row.want) << row.name;
    EXPECT_TRUE(fs::is_regular_file(created->path)) << row.name;
    EXPECT_EQ(fs::file_size(created->path), 0u) << row.name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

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
  if (xattrs) {
    ASSERT_TRUE(files().write_stream(dir / "a.pdf.pelmdownload", "Zone.Identifier",
                                     "[ZoneTransfer]\r\nZoneId=2\r\nReferrerUrl=http://x/\r\n"));
  }
  auto done = downloads::finalize_download(files(), dir.path(), "a.pdf", dir / "a.pdf.pelmdownload");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, dir / "a (1).pdf");
  EXPECT_EQ(read_file(*done), "downloaded");
  expect_zone_record(*done);
  EXPECT_FALSE(fs::exists(dir / "a.pdf.pelmdownload"));
  EXPECT_EQ(read_file(dir / "a.pdf"), "someone else's");
}

TEST_F(OnDisk, FinalizeOfAVanishedPartialRemovesThePlaceholder) {
  auto done = downloads::finalize_download(files(), dir.path(), "a.pdf", dir / "gone.pelmdownload",
                                           downloads::FinalizeSettings{std::chrono::milliseconds(1)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.code, platform::kErrorFileNotFound);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(OnDisk, SweepRemovesOnlyStalePartialFiles) {
  constexpr long kDay = 24 * 60 * 60;
  auto make = [&](const std::string& name, long age_seconds) {
    write_file(dir / name, "");
    downloads_test::set_last_write(dir / name, -age_seconds);
  };
  make("old.pelmdownload", kDay + 1);
  make("young.pelmdownload", kDay - 60);
  make("future.pelmdownload", -3600);
  make("x.pelmdownload.txt", 10 * kDay);
  make(".pelmdownload", kDay + 1);
  make("a.pdf (1).pelmdownload", 2 * kDay);
  fs::create_directory(dir / "old.dir.pelmdownload");
  downloads_test::set_last_write(dir / "old.dir.pelmdownload", -2 * kDay);
  make("target", 0);
  fs::create_symlink(dir / "target", dir / "link.pelmdownload");
  downloads_test::set_last_write(dir / "link.pelmdownload", -2 * kDay);
  fs::create_symlink(dir / "nowhere", dir / "dangling.pelmdownload");
  downloads_test::set_last_write(dir / "dangling.pelmdownload", -2 * kDay);
  fs::create_directory(dir / "sub");
  make("sub/deep.pelmdownload", 2 * kDay);

  downloads::remove_stale_partials(files(), dir.path());

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  const std::set<std::string> want = {"young.pelmdownload", "future.pelmdownload",
                                      "x.pelmdownload.txt", "old.dir.pelmdownload", "target",
                                      "link.pelmdownload", "dangling.pelmdownload", "sub"};
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(dir / "sub" / "deep.pelmdownload"));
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
    return downloads_test::run_to_end(lib::save_download(platform::system_files(), saved, header,
                                                         std::move(body), resolve, runner));
  }
  boost::asio::thread_pool pool{2};
  downloads::SavedDownloads saved;
};

TEST_F(SaveOnDisk, SavedFilesAreCompleteAndMarked) {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto first = save("report.pdf", raw(bytes));
  auto second = save("report.pdf", raw(bytes));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, (dir / "report.pdf").string());
  EXPECT_EQ(*second, (dir / "report (1).pdf").string());
  for (const auto* answer : {&*first, &*second}) {
    EXPECT_EQ(read_file(*answer), bytes);
    expect_zone_record(*answer);
    EXPECT_TRUE(saved.is_saved_download(*answer));
  }

  auto json = save("%C3%A9t%C3%A9.txt", boost::json::parse("[0,255]"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (dir / "\u00E9t\u00E9.txt").string());
  EXPECT_EQ(read_file(*json), std::string("\x00\xFF", 2));
  expect_zone_record(*json);

  auto device = save("CON.txt", raw("c"));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, (dir / "_CON.txt").string());

  auto empty = save("a+b.txt", boost::json::parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (dir / "a+b.txt").string());
  EXPECT_EQ(fs::file_size(*empty), 0u);
  expect_zone_record(*empty);
}

TEST_F(SaveOnDisk, SizeLimitIsInclusive) {
  lib::SaveBytes limit(lib::SAVE_SIZE_LIMIT, 'z');
  auto accepted = save("big.bin", limit);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(fs::file_size(*accepted), 67'108'864u);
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
  std::string doubled = *answer;
  doubled.insert(doubled.rfind('/'), "/");
  EXPECT_TRUE(lib::reveal_saved(doubled, saved, reveal));
  std::string other_case = (dir / "Report.pdf").string();
  EXPECT_EQ(lib::reveal_saved(other_case, saved, reveal).error(),
            "이 앱이 저장한 파일만 열 수 있습니다.");
  EXPECT_EQ(opened, 2);
  // Deleted after saving: still ours, but the opener fails.
  fs::remove(*answer);
  EXPECT_EQ(lib::reveal_saved(*answer, saved, reveal).error(), "폴더를 열지 못했습니다.");
}

}  // namespace
