// The files layer against the Win32 file calls: the behaviour each call promises in files.h.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/windows/support.h"

namespace {

namespace fs = std::filesystem;
using windows_test::read_file;
using windows_test::TempFolder;
using windows_test::under_wine;
using windows_test::write_file;

platform::Files& files() { return platform::system_files(); }

// A symbolic link, when this system lets the test make one: Windows needs a privilege or
// developer mode, and Wine's CreateSymbolicLinkW reports success without making anything.
bool make_link(const fs::path& link, const fs::path& target, bool folder) {
  // A folder target needs the directory flag, or the link would be made as a file link.
  DWORD flags = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | 0x2 /* unprivileged */))
    return false;
  // The link's own attributes; a dangling link has them too.
  return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WindowsFiles, CreateNewFailsOnEveryExistingNameAndSharesEverything) {
  TempFolder dir;
  write_file(dir / "file", "keep");
  fs::create_directory(dir / "folder");
  // CREATE_NEW refuses a name taken by a folder as well as by a file, with the same code.
  for (const char* name : {"file", "folder"}) {
    auto created = files().create_new(dir / name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, platform::kErrorFileExists) << name;
  }
  EXPECT_EQ(read_file(dir / "file"), "keep");
  // Link checks run only where a link could be made; a dangling link still takes its name, so
  // create_new must fail on it without creating the target.
  if (make_link(dir / "dangling", dir / "nowhere", false)) {
    auto created = files().create_new(dir / "dangling");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, platform::kErrorFileExists);
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "the link was followed";
  }

  // A missing parent gives kErrorPathNotFound, a different code from kErrorFileExists.
  auto missing = files().create_new(dir / "no-folder" / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);

  auto fresh = files().create_new(dir / "new");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(files().write(*fresh, "abc"));
  // Read, write and delete sharing: others may read and write it, and delete it while it is open.
  EXPECT_EQ(read_file(dir / "new"), "abc");
  // Opening for writing with full sharing succeeds only if the create_new handle grants write
  // sharing too.
  HANDLE writer = CreateFileW((dir / "new").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // Deleting while the handle is open needs delete sharing; the file goes once the last handle
  // closes, as checked after close.
  EXPECT_TRUE(DeleteFileW((dir / "new").c_str())) << GetLastError();
  ASSERT_TRUE(fresh->close());
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(WindowsFiles, ReopenWritesInPlaceWithoutTruncating) {
  TempFolder dir;
  {
    // The first handle closes at the end of the block, so the reopen below meets a closed file.
    auto first = files().create_new(dir / "f");
    ASSERT_TRUE(first);
    ASSERT_TRUE(files().write(*first, "0123456789"));
  }
  auto again = files().open_existing_for_write(dir / "f");
  ASSERT_TRUE(again);
  // Still ten bytes after opening, so the open did not truncate.
  EXPECT_EQ(files().length(*again).value(), 10u);
  ASSERT_TRUE(files().set_position(*again, 4));
  ASSERT_TRUE(files().write(*again, "ab"));
  ASSERT_TRUE(files().set_position(*again, 12));  // past the end: the gap reads as zeros
  ASSERT_TRUE(files().write(*again, "Z"));
  ASSERT_TRUE(files().flush(*again));
  // Position 12 plus one written byte gives 13.
  EXPECT_EQ(files().length(*again).value(), 13u);
  ASSERT_TRUE(again->close());
  EXPECT_TRUE(again->close()) << "a second close does nothing";
  // Bytes 4 and 5 become "ab", bytes 10 and 11 are the zero gap, byte 12 is "Z".
  EXPECT_EQ(read_file(dir / "f"), std::string("0123ab6789\0\0Z", 13));

  auto absent = files().open_existing_for_write(dir / "absent");
  ASSERT_FALSE(absent);
  // open_existing_for_write never creates: a missing file gives kErrorFileNotFound.
  EXPECT_EQ(absent.error().code, platform::kErrorFileNotFound);
  EXPECT_FALSE(fs::exists(dir / "absent")) << "opening created the file";
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(files().open_existing_for_write(dir / "folder"));
  if (make_link(dir / "link", dir / "f", false)) {
    EXPECT_FALSE(files().open_existing_for_write(dir / "link")) << "a link is never written through";
  }

  // A default-constructed FileHandle holds no handle; write and flush on it report
  // kErrorInvalidHandle.
  platform::FileHandle closed;
  EXPECT_EQ(files().write(closed, "x").error().code, platform::kErrorInvalidHandle);
  EXPECT_EQ(files().flush(closed).error().code, platform::kErrorInvalidHandle);
}

TEST(WindowsFiles, ZoneStreamIsReplacedWholeAndNeverCreatesItsFile) {
  TempFolder dir;
  write_file(dir / "f", "data");
  // The shorter second record must replace the first whole; if the stream were only overwritten,
  // the longer record's tail would follow "short".
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "a much longer first record"));
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "short"));
  EXPECT_EQ(windows_test::read_stream(dir / "f", "Zone.Identifier"), "short");
  EXPECT_EQ(read_file(dir / "f"), "data");
  if (under_wine()) {
    // Wine has no alternate streams: "f:Zone.Identifier" is a file of that name beside "f".
    EXPECT_EQ(windows_test::names_in(dir.path()),
              (std::vector<std::string>{"f", "f:Zone.Identifier"}));
  } else {
    EXPECT_EQ(windows_test::names_in(dir.path()), std::vector<std::string>{"f"});
  }

  // Writing a stream on a missing file fails and does not bring the file into being.
  EXPECT_FALSE(files().write_stream(dir / "absent", "Zone.Identifier", "x"));
  EXPECT_FALSE(fs::exists(dir / "absent")) << "a vanished file came back";
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(files().write_stream(dir / "folder", "Zone.Identifier", "x"));
}

TEST(WindowsFiles, RenameReplacesButNotAnOpenTarget) {
  TempFolder dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  {
    // A target held open (without delete sharing) cannot be replaced...
    HANDLE held = CreateFileW((dir / "b").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(files().replace_rename(dir / "a", dir / "b"));
    CloseHandle(held);
  }
  // ...once closed it is.
  ASSERT_TRUE(files().replace_rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // "a" was renamed away above, so renaming it again reports kErrorFileNotFound.
  EXPECT_EQ(files().replace_rename(dir / "a", dir / "c").error().code, platform::kErrorFileNotFound);

  fs::create_directory(dir / "folder");
  // delete_file removes files only; a folder gives kErrorAccessDenied.
  EXPECT_EQ(files().delete_file(dir / "folder").error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(files().delete_file(dir / "absent").error().code, platform::kErrorFileNotFound);
  ASSERT_TRUE(files().delete_file(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(WindowsFiles, ListingReportsKindsNamesAndWriteTimes) {
  TempFolder dir;
  write_file(dir / "file", "");
  write_file(dir / "\u00E9t\u00E9.txt", "");
  fs::create_directory(dir / "folder");
  // 2001-09-09 01:46:40.5 UTC on the file-time scale.
  const platform::FileTime when =
      platform::kFileTimeUnixEpoch + 1'000'000'000ull * 10'000'000 + 5'000'000;
  windows_test::set_last_write(dir / "file", when);
  const bool linked = make_link(dir / "link", dir / "folder", true);

  auto listing = files().list_folder(dir.path());
  ASSERT_TRUE(listing);
  std::map<std::string, platform::FolderEntry> by_name;
  // Each entry is its own result; a failed entry stops the test.
  for (auto& item : *listing) {
    ASSERT_TRUE(item);
    // text_name, the UTF-8 form, is the key; name keeps the native path.
    by_name[item->text_name] = *item;
  }
  EXPECT_EQ(by_name.size(), linked ? 4u : 3u) << "no \".\" or \"..\"";
  EXPECT_EQ(by_name["file"].attributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_EQ(by_name["file"].last_write, when);
  EXPECT_NE(by_name["folder"].attributes & platform::kFileAttributeDirectory, 0u);
  const auto& accented = by_name["\u00E9t\u00E9.txt"];
  EXPECT_EQ(accented.name, platform::path_from_utf8("\u00E9t\u00E9.txt"));
  if (linked) {
    // A link is listed as a reparse point with a name-surrogate tag, not followed to its folder.
    EXPECT_NE(by_name["link"].attributes & platform::kFileAttributeReparsePoint, 0u);
    EXPECT_TRUE(platform::is_name_surrogate(by_name["link"].reparse_tag));
  }
  // The native name from the listing works directly for acting on the file.
  EXPECT_TRUE(files().delete_file(dir.path() / accented.name));

  auto missing = files().list_folder(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);
}

TEST(WindowsFiles, SystemTimeIsThePreciseFileTimeOfNow) {
  FILETIME before{}, after{};
  GetSystemTimeAsFileTime(&before);
  const platform::FileTime now = files().system_time();
  GetSystemTimeAsFileTime(&after);
  // Joins the two 32-bit halves into one 64-bit tick count.
  auto value = [](FILETIME t) { return (platform::FileTime(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // The coarse clock may lag the precise one by one tick of its own (up to ~16 ms).
  EXPECT_GE(now + 200'000, value(before));
  EXPECT_LE(now, value(after) + 200'000);
}

TEST(WindowsFiles, PathTextIsUtf8) {
  // The last component is a three-byte UTF-8 sequence that must become the single wide character
  // U+D55C.
  const fs::path p = platform::path_from_utf8("C:\\d\\\u00E9t\u00E9\\\xED\x95\x9C.txt");
  EXPECT_EQ(p.native(), L"C:\\d\\\u00E9t\u00E9\\\uD55C.txt");
  EXPECT_EQ(platform::path_to_utf8_lossy(p), "C:\\d\\\u00E9t\u00E9\\\xED\x95\x9C.txt");
  // An unpaired surrogate has no UTF-8 form, so the lossy conversion puts U+FFFD in its place
  // instead of failing.
  EXPECT_EQ(platform::path_to_utf8_lossy(fs::path(std::wstring(L"a\xD800z"))), "a\uFFFDz")
      << "an unpaired surrogate";
}

}  // namespace
