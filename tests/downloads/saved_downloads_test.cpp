/*
 * Checks two path comparisons and the list of saved downloads. The Windows and POSIX comparisons
 * are driven by tables of path pairs with the expected answer. The `SavedDownloads` cases show
 * that the list holds fifty entries and drops the oldest first. They also show that a repeated
 * path takes a place of its own and that a lookup compares by path rules rather than by text. The
 * last case records from eight threads at once and still finds exactly fifty paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/downloads/downloads.h"

namespace {

// One table row: two paths and whether the comparison must call them equal.
struct PathRow {
  const char* a;
  const char* b;
  bool equal;
};

// Per the rows, the two separators are interchangeable and runs of them count as one. A drive
// letter ignores case while every other component keeps it, "." is dropped, and ".." stays a
// component. Under "\\?\" a trailing "." is kept, and a "\\?\" path never equals its plain form.
TEST(WindowsPathsEqual, ComponentRules) {
  const PathRow rows[] = {
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\u\\Downloads\\a.pdf", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:/Users/u/Downloads/a.pdf", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\\\u\\Downloads\\a.pdf", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "c:\\Users\\u\\Downloads\\a.pdf", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\users\\u\\downloads\\a.pdf", false},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\u\\Downloads\\A.pdf", false},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\u\\.\\Downloads\\a.pdf", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\u\\Downloads\\a.pdf\\", true},
      {"C:\\Users\\u\\Downloads\\a.pdf", "C:\\Users\\u\\Downloads\\..\\Downloads\\a.pdf", false},
      {"C:\\Users\\u\\Downloads\\a.pdf", "D:\\Users\\u\\Downloads\\a.pdf", false},
      {"C:\\a", "C:a", false},
      {"C:\\a", "\\a", false},
      {".\\a", "a", false},
      {"a\\.\\b", "a\\b", true},
      {"\\\\server\\share\\a.pdf", "//server/share/a.pdf", true},
      {"\\\\server\\share\\a.pdf", "\\\\Server\\share\\a.pdf", false},
      {"\\\\server\\share\\a.pdf", "\\\\server\\other\\a.pdf", false},
      {"\\\\server\\share", "\\\\server\\share\\", true},
      {"\\\\?\\C:\\a", "\\\\?\\c:\\a", true},
      {"\\\\?\\C:\\a", "C:\\a", false},
      {"\\\\?\\C:\\a\\.", "\\\\?\\C:\\a", false},
      {"\\\\?\\UNC\\srv\\sh\\a", "\\\\srv\\sh\\a", false},
      {"\\\\.\\pipe\\x", "//./pipe/x", true},
      {"", "", true},
      {"", ".", false},
  };
  // Each row is checked in both orders, so the comparison must be symmetric.
  for (const auto& row : rows) {
    EXPECT_EQ(downloads::windows_paths_equal(std::string_view(row.a), std::string_view(row.b)),
              row.equal)
        << row.a << " vs " << row.b;
    EXPECT_EQ(downloads::windows_paths_equal(std::string_view(row.b), std::string_view(row.a)),
              row.equal)
        << row.b << " vs " << row.a;
  }
}

// On POSIX a backslash is an ordinary character, so "a\b.pdf" is one name and not two.
TEST(PosixPathsEqual, ComponentRules) {
  const PathRow rows[] = {
      {"/home/u/Downloads/a.pdf", "/home/u/Downloads/a.pdf", true},
      {"/home/u/Downloads/a.pdf", "/home//u/Downloads/a.pdf", true},
      {"/home/u/Downloads/a.pdf", "/home/u/./Downloads/a.pdf", true},
      {"/home/u/Downloads/a.pdf", "/home/u/Downloads/a.pdf/", true},
      {"/home/u/Downloads/a.pdf", "/home/u/Downloads/A.pdf", false},
      {"/home/u/Downloads/a.pdf", "/home/u/x/../Downloads/a.pdf", false},
      {"/home/u/Downloads/a.pdf", "home/u/Downloads/a.pdf", false},
      {"/home/u/Downloads/a\\b.pdf", "/home/u/Downloads/a/b.pdf", false},
      {"./a", "a", false},
      {"a/./b", "a/b", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(downloads::posix_paths_equal(row.a, row.b), row.equal) << row.a << " vs " << row.b;
  }
}

// Fifty entries fill the list, so the 51st record pushes out path 1 while path 2 stays.
TEST(SavedDownloads, TheFiftyFirstPushesOutTheFirst) {
  downloads::SavedDownloads saved;
  auto path = [](int i) { return std::filesystem::path("/d/f" + std::to_string(i) + ".pdf"); };
  for (int i = 1; i <= 50; ++i) saved.record_saved_download(path(i));
  EXPECT_TRUE(saved.is_saved_download(path(1)));
  saved.record_saved_download(path(51));
  EXPECT_FALSE(saved.is_saved_download(path(1)));
  EXPECT_TRUE(saved.is_saved_download(path(2)));
  EXPECT_TRUE(saved.is_saved_download(path(51)));
  EXPECT_FALSE(saved.is_saved_download("/d/never.pdf"));
}

// After two copies of "a.pdf" and 49 other paths there are 51 entries, so only the first copy is
// gone.
TEST(SavedDownloads, RepeatsKeepTheirOwnPlaces) {
  downloads::SavedDownloads saved;
  saved.record_saved_download("/d/a.pdf");
  saved.record_saved_download("/d/a.pdf");
  // 49 newer entries push out the first "a.pdf" only; the second still matches.
  for (int i = 0; i < 49; ++i) saved.record_saved_download("/d/n" + std::to_string(i));
  // The doubled slash still matches, so the lookup normalises the path before comparing.
  EXPECT_TRUE(saved.is_saved_download("/d//a.pdf"));
  // This 52nd record pushes out the second copy, which leaves no "a.pdf".
  saved.record_saved_download("/d/last");
  EXPECT_FALSE(saved.is_saved_download("/d/a.pdf"));
}

// Eight threads each record 200 distinct paths, 1600 in all, with lookups mixed in between.
TEST(SavedDownloads, ConcurrentRecordsKeepTheNewestFifty) {
  downloads::SavedDownloads saved;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&saved, t] {
      for (int i = 0; i < 200; ++i) {
        saved.record_saved_download("/d/" + std::to_string(t) + "-" + std::to_string(i));
        (void)saved.is_saved_download("/d/x");
      }
    });
  }
  for (auto& th : threads) th.join();
  int found = 0;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 200; ++i) {
      found += saved.is_saved_download("/d/" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  // Every recorded path is distinct, so the fifty kept entries give exactly fifty hits.
  EXPECT_EQ(found, 50);
}

}  // namespace
