// The files layer on real files: the Win32 behaviour each call promises in files.h, from the
// Linux stand-ins and from the Win32 calls alike. Where Wine differs from Windows, a case says so
// and asserts what Windows guarantees only on Windows.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "tests/downloads/test_support.h"
#include "tests/windows/wine.h"

namespace {

using downloads_test::make_link;
using downloads_test::names_in;
using downloads_test::read_file;
using downloads_test::TempFolder;
using downloads_test::write_file;
using windows_test::under_wine;
namespace fs = std::filesystem;

// Every test here goes through the one object that platform::system_files() returns, whether on
// Windows or Linux.
platform::Files& files() { return platform::system_files(); }

TEST(Files, CreateNewFailsOnEveryExistingNameAndSharesEverything) {
  TempFolder dir;
  write_file(dir / "file", "keep");
  fs::create_directory(dir / "folder");
  std::vector<std::string> taken = {"file", "folder"};
  // make_link reports whether the link could be made, and a name joins taken only then, so the
  // loop checks only names that exist.
  if (make_link(dir / "dangling", dir / "nowhere", false)) taken.push_back("dangling");
  if (make_link(dir / "link", dir / "file", false)) taken.push_back("link");
  for (const std::string& name : taken) {
    auto created = files().create_new(dir / name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, platform::kErrorFileExists) << name;
  }
  // Had create_new followed the dangling link, it would have created "nowhere" as a file.
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "the dangling link was followed";
  EXPECT_EQ(read_file(dir / "file"), "keep");

  auto missing = files().create_new(dir / "no-folder" / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);

  auto fresh = files().create_new(dir / "new");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->is_open());
  EXPECT_EQ(read_file(dir / "new"), "");
  ASSERT_TRUE(files().write(*fresh, "abc"));
  // Read sharing: others may read it while it is open.
  EXPECT_EQ(read_file(dir / "new"), "abc");
#ifdef _WIN32
  // Write and delete sharing: others may write it, and delete it while it is open.
  HANDLE writer = CreateFileW((dir / "new").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // This open asks for write access while create_new's handle is still open, so it succeeds only
  // if that handle shares writing.
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // The delete succeeds while the handle is open only with delete sharing, and the name goes once
  // that handle is closed, as the next checks confirm.
  EXPECT_TRUE(DeleteFileW((dir / "new").c_str())) << GetLastError();
  ASSERT_TRUE(fresh->close());
  EXPECT_FALSE(fs::exists(dir / "new"));
#endif
}

TEST(Files, ReopenWritesInPlaceWithoutTruncating) {
  TempFolder dir;
  {
    auto first = files().create_new(dir / "f");
    ASSERT_TRUE(first);
    ASSERT_TRUE(files().write(*first, "0123456789"));
  }
  auto again = files().open_existing_for_write(dir / "f");
  ASSERT_TRUE(again);
  auto len = files().length(*again);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 10u);
  // Writing "ab" at offset 4 overwrites "45", giving "0123ab6789" at length 10, and writing "Z" at
  // offset 12 then makes the length 13.
  ASSERT_TRUE(files().set_position(*again, 4));
  ASSERT_TRUE(files().write(*again, "ab"));
  ASSERT_TRUE(files().set_position(*again, 12));  // past the end: the gap reads as zeros
  ASSERT_TRUE(files().write(*again, "Z"));
  ASSERT_TRUE(files().flush(*again));
  EXPECT_EQ(files().length(*again).value(), 13u);
  ASSERT_TRUE(again->close());
  EXPECT_FALSE(again->is_open());
  EXPECT_TRUE(again->close()) << "a second close does nothing";
  EXPECT_EQ(read_file(dir / "f"), std::string("0123ab6789\0\0Z", 13));

  auto absent = files().open_existing_for_write(dir / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, platform::kErrorFileNotFound);
  // A failed open must leave nothing behind, unlike an open-or-create mode would.
  EXPECT_FALSE(fs::exists(dir / "absent")) << "opening created the file";
  fs::create_directory(dir / "folder");
  // A folder cannot be opened for writing as a file.
  EXPECT_FALSE(files().open_existing_for_write(dir / "folder"));
  if (make_link(dir / "link", dir / "f", false)) {
    EXPECT_FALSE(files().open_existing_for_write(dir / "link")) << "a link is never written through";
  }

  platform::FileHandle closed;
  EXPECT_EQ(files().write(closed, "x").error().code, platform::kErrorInvalidHandle);
  // Flush also rejects a handle that was never opened, with the same code as write.
  EXPECT_EQ(files().flush(closed).error().code, platform::kErrorInvalidHandle);
}

TEST(Files, LargeWritesLandWholeInOrderAndAdvanceThePosition) {
  TempFolder dir;
  auto file = files().create_new(dir / "big");
  ASSERT_TRUE(file);
  // Larger than any single system call takes, from a position off every boundary.
  std::string big(1'048'576 + 3, '\0');
  // The term i * 131 changes each byte from its neighbour, and i / 4099 shifts the pattern every
  // 4099 bytes, so a chunk written at the wrong offset compares unequal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
  // The four-byte "head" makes the large write start at offset 4, so it begins off any aligned
  // boundary.
  ASSERT_TRUE(files().write(*file, "head"));
  ASSERT_TRUE(files().write(*file, big));
  ASSERT_TRUE(files().write(*file, "tail"));
  ASSERT_TRUE(files().flush(*file));
  ASSERT_TRUE(file->close());
  // The strings are compared with == inside EXPECT_TRUE, so a failure does not print megabyte-long
  // strings.
  EXPECT_TRUE(read_file(dir / "big") == "head" + big + "tail");
}

TEST(Files, HandlesMoveAndCloseOnce) {
  TempFolder dir;
  auto created = files().create_new(dir / "f");
  ASSERT_TRUE(created);
  platform::FileHandle a = std::move(*created);
  platform::FileHandle b;
  b = std::move(a);
  // The source of the move is closed, so a write through a is refused while b still writes.
  EXPECT_FALSE(a.is_open());
  ASSERT_TRUE(files().write(b, "x"));
  EXPECT_FALSE(files().write(a, "y"));
}

TEST(Files, ZoneStreamIsReplacedWholeAndNeverCreatesItsFile) {
  TempFolder dir;
  // The test is skipped where zone streams cannot be kept, because there is then no stream to read
  // back.
  if (!downloads_test::keeps_zone_streams(dir.path())) GTEST_SKIP() << "no user xattrs here";
  write_file(dir / "f", "data");
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "a much longer first record"));
  // The shorter second record must replace the first whole, leaving no tail of the longer one.
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "short"));
  EXPECT_EQ(downloads_test::zone_stream(dir / "f"), "short");
  EXPECT_EQ(read_file(dir / "f"), "data");
  // The listing must hold exactly these names, so any extra file the stream write created would
  // fail the check.
  if (under_wine()) {
    // Wine has no alternate streams: "f:Zone.Identifier" is a file of that name beside "f".
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "f:Zone.Identifier"}));
  } else {
    // Linux keeps it as an extended attribute, never as a sibling file with a colon in its name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  }

  EXPECT_FALSE(files().write_stream(dir / "absent", "Zone.Identifier", "x"));
  // Writing a stream for a missing file fails and must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(dir / "absent")) << "a vanished file came back";
  if (make_link(dir / "link", dir / "f", false)) {
    EXPECT_FALSE(files().write_stream(dir / "link", "Zone.Identifier", "x"));
  }
#ifdef _WIN32
  fs::create_directory(dir / "folder");
  // On Windows a folder is refused as a stream target.
  EXPECT_FALSE(files().write_stream(dir / "folder", "Zone.Identifier", "x"));
#endif
}

TEST(Files, RenameReplacesAndDeleteRefusesFolders) {
  TempFolder dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
#ifdef _WIN32
  {
    // A target held open (without delete sharing) cannot be replaced...
    HANDLE held = CreateFileW((dir / "b").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // The target is held without FILE_SHARE_DELETE, so replacing it must fail until the handle
    // closes.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(files().replace_rename(dir / "a", dir / "b"));
    CloseHandle(held);
  }
  // ...once closed it is.
#endif
  ASSERT_TRUE(files().replace_rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // The source "a" was consumed by the first rename, so a second rename reports file-not-found.
  EXPECT_EQ(files().replace_rename(dir / "a", dir / "c").error().code, platform::kErrorFileNotFound);

  fs::create_directory(dir / "folder");
  // A folder is refused with access denied rather than being removed, and a missing name gives
  // file-not-found.
  EXPECT_EQ(files().delete_file(dir / "folder").error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(files().delete_file(dir / "absent").error().code, platform::kErrorFileNotFound);
  if (make_link(dir / "link", dir / "b", false)) {
    ASSERT_TRUE(files().delete_file(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "b")) << "the link only";
  }
  ASSERT_TRUE(files().delete_file(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(Files, ListingReportsKindsNamesAndWriteTimes) {
  TempFolder dir;
  write_file(dir / "file", "");
  write_file(dir / "\u00E9t\u00E9.txt", "");
  fs::create_directory(dir / "folder");
  // 2001-09-09 01:46:40.5 UTC on the file-time scale.
  const platform::FileTime when =
      platform::kFileTimeUnixEpoch + 1'000'000'000ull * 10'000'000 + 5'000'000;
  downloads_test::set_last_write(dir / "file", when);
  // linked records whether the link exists, and names counts the entries the listing must then
  // hold.
  const bool linked = make_link(dir / "link", dir / "folder", true);
  std::size_t names = linked ? 4 : 3;
#ifndef _WIN32
  write_file(dir / "bad\xFFname", "");  // not UTF-8, which a Linux name may be
  ++names;
#endif

  auto listing = files().list_folder(dir.path());
  ASSERT_TRUE(listing);
  std::map<std::string, platform::FolderEntry> by_name;
  for (auto& item : *listing) {
    ASSERT_TRUE(item);
    // Entries are keyed by text_name, so a name that is not UTF-8 is looked up by its
    // replacement-character form.
    by_name[item->text_name] = *item;
  }
  EXPECT_EQ(by_name.size(), names) << "no \".\" or \"..\"";
  // The write time is 1,000,000,000 s at 10,000,000 ticks per second plus 5,000,000 ticks for 0.5
  // s, all from kFileTimeUnixEpoch.
  EXPECT_EQ(by_name["file"].last_write, when);
#ifdef _WIN32
  // Windows may add other attributes, so only the directory bit is compared here.
  EXPECT_EQ(by_name["file"].attributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_NE(by_name["folder"].attributes & platform::kFileAttributeDirectory, 0u);
#else
  // The stand-in reports no attribute Windows would add (archive): exactly these.
  EXPECT_EQ(by_name["file"].attributes, 0u);
  EXPECT_EQ(by_name["folder"].attributes, platform::kFileAttributeDirectory);
  EXPECT_EQ(by_name["link"].attributes, platform::kFileAttributeReparsePoint);
#endif
  if (linked) {
    EXPECT_NE(by_name["link"].attributes & platform::kFileAttributeReparsePoint, 0u);
    EXPECT_TRUE(platform::is_name_surrogate(by_name["link"].reparse_tag));
  }
  const auto& accented = by_name["\u00E9t\u00E9.txt"];
  // The listed name equals the path built from UTF-8 text, and deleting by it proves it names the
  // real file.
  EXPECT_EQ(accented.name, platform::path_from_utf8("\u00E9t\u00E9.txt"));
  EXPECT_TRUE(files().delete_file(dir.path() / accented.name));
#ifndef _WIN32
  // text_name turns byte 0xFF into U+FFFD, while name keeps the raw bytes that the delete needs.
  const auto& bad = by_name["bad\uFFFDname"];
  EXPECT_EQ(bad.name, fs::path("bad\xFFname"));  // the exact name, for deleting it
  EXPECT_TRUE(files().delete_file(dir.path() / bad.name));
#endif

  // A missing folder gives path-not-found rather than an empty listing.
  auto missing = files().list_folder(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);
}

TEST(Files, SystemTimeIsTheFileTimeOfNow) {
  platform::FileTime before = platform::kFileTimeUnixEpoch +
                              static_cast<platform::FileTime>(std::time(nullptr)) * 10'000'000;
  platform::FileTime now = files().system_time();
  // The upper bound adds one second because time() truncates to whole seconds.
  platform::FileTime after = platform::kFileTimeUnixEpoch +
                             static_cast<platform::FileTime>(std::time(nullptr) + 1) * 10'000'000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
#ifdef _WIN32
  // Against the system's own file-time clock, which may lag the precise one by one tick of its
  // own (up to ~16 ms).
  FILETIME coarse_before{}, coarse_after{};
  GetSystemTimeAsFileTime(&coarse_before);
  const platform::FileTime precise = files().system_time();
  GetSystemTimeAsFileTime(&coarse_after);
  auto value = [](FILETIME t) { return (platform::FileTime(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // 200,000 ticks of 100 ns is 20 ms, which covers one coarse tick of up to about 16 ms on either
  // side.
  EXPECT_GE(precise + 200'000, value(coarse_before));
  EXPECT_LE(precise, value(coarse_after) + 200'000);
#endif
}

TEST(Files, PathTextIsUtf8) {
#ifdef _WIN32
  // On Windows the UTF-8 text is converted to the wide native form, so the three bytes at the end
  // must become U+D55C.
  const fs::path p = platform::path_from_utf8("C:\\d\\\u00E9t\u00E9\\\xED\x95\x9C.txt");
  EXPECT_EQ(p.native(), L"C:\\d\\\u00E9t\u00E9\\\uD55C.txt");
  EXPECT_EQ(platform::path_to_utf8_lossy(p), "C:\\d\\\u00E9t\u00E9\\\xED\x95\x9C.txt");
  // The lone high surrogate 0xD800 has no pair, so it converts to U+FFFD while the letters around
  // it are kept.
  EXPECT_EQ(platform::path_to_utf8_lossy(fs::path(std::wstring(L"a\xD800z"))), "a\uFFFDz")
      << "an unpaired surrogate";
#else
  // Valid UTF-8 passes through unchanged, while the invalid byte 0xFF comes out as U+FFFD.
  EXPECT_EQ(platform::path_to_utf8_lossy("/d/\xC3\xA9t\xC3\xA9"), "/d/\u00E9t\u00E9");
  EXPECT_EQ(platform::path_to_utf8_lossy("/d/a\xFF"), "/d/a\uFFFD");
  EXPECT_EQ(platform::path_from_utf8("/d/\u00E9"), fs::path("/d/\xC3\xA9"));
#endif
}

}  // namespace
