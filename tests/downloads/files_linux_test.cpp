// The Linux files layer on real files: the Win32 behaviour each stand-in must keep.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "platform/files.h"
#include "tests/downloads/test_support.h"

namespace {

using downloads_test::read_file;
using downloads_test::TempFolder;
using downloads_test::write_file;
namespace fs = std::filesystem;

// Runs the process-wide platform::Files object against real files in a temporary folder on Linux
// and checks the Win32-style results it must give. The areas covered are exclusive creation,
// rewriting in place, handle moves, extended-attribute streams, renames and deletes, folder
// listings, file times and path text. Each test builds its own TempFolder, so the cases share
// nothing but the object files() returns. Failures come back as values whose error().code is
// compared with the platform's Win32 codes. Symbolic links are made directly with std::filesystem,
// so every link case runs here.
platform::Files& files() { return platform::system_files(); }

TEST(LinuxFiles, CreateNewFailsOnEveryExistingName) {
  TempFolder dir;
  write_file(dir / "file", "keep");
  fs::create_directory(dir / "folder");
  // This link points at a name that never exists, yet create_new must still count it as taken and
  // must not create its target through it.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "link");
  for (const char* name : {"file", "folder", "dangling", "link"}) {
    auto created = files().create_new(dir / name);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, platform::kErrorFileExists) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));  // the dangling link was not followed
  EXPECT_EQ(read_file(dir / "file"), "keep");

  // A missing parent folder gives path-not-found, which is distinct from the file-not-found a
  // missing leaf gives.
  auto missing = files().create_new(dir / "no-folder" / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);

  auto fresh = files().create_new(dir / "new");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->is_open());
  EXPECT_EQ(read_file(dir / "new"), "");
}

TEST(LinuxFiles, ReopenWritesInPlaceWithoutTruncating) {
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
  // Writing "ab" at offset 4 overwrites "45", giving "0123ab6789" with the length still 10.
  ASSERT_TRUE(files().set_position(*again, 4));
  ASSERT_TRUE(files().write(*again, "ab"));
  // Offset 12 is two bytes past the end, so writing "Z" there leaves offsets 10 and 11 as zero
  // bytes and makes the length 13.
  ASSERT_TRUE(files().set_position(*again, 12));
  ASSERT_TRUE(files().write(*again, "Z"));
  ASSERT_TRUE(files().flush(*again));
  EXPECT_EQ(*files().length(*again), 13u);
  ASSERT_TRUE(again->close());
  EXPECT_FALSE(again->is_open());
  EXPECT_TRUE(again->close());  // a second close does nothing
  EXPECT_EQ(read_file(dir / "f"), std::string("0123ab6789\0\0Z", 13));

  auto missing = files().open_existing_for_write(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorFileNotFound);
  fs::create_symlink(dir / "f", dir / "link");
  // Opening through a symbolic link fails even though the link's target exists.
  EXPECT_FALSE(files().open_existing_for_write(dir / "link"));

  // A default-constructed handle is closed, and writing to it reports an invalid handle instead of
  // touching any file.
  platform::FileHandle closed;
  EXPECT_EQ(files().write(closed, "x").error().code, platform::kErrorInvalidHandle);
}

TEST(LinuxFiles, HandlesMoveAndCloseOnce) {
  TempFolder dir;
  auto created = files().create_new(dir / "f");
  ASSERT_TRUE(created);
  platform::FileHandle a = std::move(*created);
  platform::FileHandle b;
  b = std::move(a);
  // Both the move construction and the move assignment leave the source closed, so only b may
  // write.
  EXPECT_FALSE(a.is_open());
  ASSERT_TRUE(files().write(b, "x"));
  EXPECT_FALSE(files().write(a, "y"));
}

TEST(LinuxFiles, StreamIsAnExtendedAttributeReplacedWhole) {
  TempFolder dir;
  // The test is skipped where the file system takes no user extended attributes, since the stream
  // has nowhere to go.
  if (!downloads_test::supports_user_xattrs(dir.path())) GTEST_SKIP() << "no user xattrs here";
  write_file(dir / "f", "data");
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "a much longer first record"));
  // The shorter second value must replace the first whole, with no tail of the longer record left
  // behind.
  ASSERT_TRUE(files().write_stream(dir / "f", "Zone.Identifier", "short"));
  EXPECT_EQ(downloads_test::zone_stream(dir / "f"), "short");
  EXPECT_EQ(read_file(dir / "f"), "data");
  EXPECT_FALSE(fs::exists(dir / "f:Zone.Identifier"));
  EXPECT_FALSE(files().write_stream(dir / "absent", "Zone.Identifier", "x"));
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_FALSE(files().write_stream(dir / "link", "Zone.Identifier", "x"));
}

TEST(LinuxFiles, RenameReplacesAndDeleteRefusesFolders) {
  TempFolder dir;
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  ASSERT_TRUE(files().replace_rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(files().replace_rename(dir / "a", dir / "c").error().code, platform::kErrorFileNotFound);

  fs::create_directory(dir / "folder");
  // A folder is refused with access denied rather than being removed.
  EXPECT_EQ(files().delete_file(dir / "folder").error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(files().delete_file(dir / "absent").error().code, platform::kErrorFileNotFound);
  fs::create_symlink(dir / "b", dir / "link");
  // Deleting the link removes only the link, so its target "b" must still exist afterwards.
  ASSERT_TRUE(files().delete_file(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "b"));
  ASSERT_TRUE(files().delete_file(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(LinuxFiles, ListingReportsKindsAndWriteTimes) {
  TempFolder dir;
  write_file(dir / "file", "");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  // Byte 0xFF is not valid UTF-8, so this name cannot be shown as text unchanged.
  write_file(dir / "bad\xFFname", "");
  // 2001-09-09 01:46:40 UTC and 0.5 s, on the file-time scale.
  timespec times[2] = {{1'000'000'000, 500'000'000}, {1'000'000'000, 500'000'000}};
  // Both the access and modification times are set to 1,000,000,000 s plus 500,000,000 ns.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);

  auto listing = files().list_folder(dir.path());
  ASSERT_TRUE(listing);
  std::map<std::string, platform::FolderEntry> by_name;
  for (auto& item : *listing) {
    ASSERT_TRUE(item);
    by_name[item->text_name] = *item;
  }
  ASSERT_EQ(by_name.size(), 4u);  // no "." or ".."
  EXPECT_EQ(by_name["file"].attributes, 0u);
  // File times count 100 ns ticks from kFileTimeUnixEpoch. That makes 1,000,000,000 s into 10^16
  // ticks, and the 0.5 s adds 5,000,000.
  EXPECT_EQ(by_name["file"].last_write,
            platform::kFileTimeUnixEpoch + 1'000'000'000ull * 10'000'000 + 5'000'000);
  EXPECT_EQ(by_name["folder"].attributes, platform::kFileAttributeDirectory);
  // A link to a folder is reported only as a reparse point, without the directory bit.
  EXPECT_EQ(by_name["link"].attributes, platform::kFileAttributeReparsePoint);
  EXPECT_TRUE(platform::is_name_surrogate(by_name["link"].reparse_tag));
  // text_name turns the 0xFF byte into U+FFFD, while name keeps the raw bytes.
  const auto& bad = by_name["bad\uFFFDname"];
  EXPECT_EQ(bad.name, fs::path("bad\xFFname"));  // the exact name, for deleting it
  EXPECT_TRUE(files().delete_file(dir / bad.name));

  auto missing = files().list_folder(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::kErrorPathNotFound);
}

TEST(LinuxFiles, SystemTimeIsTheFileTimeOfNow) {
  platform::FileTime before = platform::kFileTimeUnixEpoch +
                              static_cast<platform::FileTime>(std::time(nullptr)) * 10'000'000;
  platform::FileTime now = files().system_time();
  // The upper bound adds one second because time() truncates to whole seconds.
  platform::FileTime after = platform::kFileTimeUnixEpoch +
                             static_cast<platform::FileTime>(std::time(nullptr) + 1) * 10'000'000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(LinuxFiles, PathText) {
  EXPECT_EQ(platform::path_to_utf8_lossy("/d/\xC3\xA9t\xC3\xA9"), "/d/\u00E9t\u00E9");
  EXPECT_EQ(platform::path_to_utf8_lossy("/d/a\xFF"), "/d/a\uFFFD");
  EXPECT_EQ(platform::path_from_utf8("/d/\u00E9"), fs::path("/d/\xC3\xA9"));
}

}  // namespace
