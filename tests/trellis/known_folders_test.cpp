// The Linux forms of the known folders: XDG base folders and the user's Downloads folder.
// Each case runs in its own process (CTest runs one case per process), so it may set variables.
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each case gets its own temporary root, with HOME pointed at it and XDG_CONFIG_HOME at its config
// subfolder, so the folders under test never touch the real user's setup.
class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the roots of cases running side by side apart.
    root_ = fs::temp_directory_path() /
            ("trellis-folders-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "config");
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // XDG_DATA_HOME is cleared so that local_app_data starts from its default under HOME.
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override { fs::remove_all(root_); }
  void user_dirs(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // downloads_folder reads it; each call replaces the whole file.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << text;
  }
  fs::path root_;
};

TEST_F(KnownFolders, BaseFoldersFollowXdgAndIgnoreRelativeValues) {
  // With XDG_DATA_HOME unset, local_app_data falls back to HOME/.local/share.
  EXPECT_EQ(platform::roaming_app_data().value(), root_ / "config");
  EXPECT_EQ(platform::local_app_data().value(), root_ / ".local/share");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(platform::local_app_data().value(), fs::path("/srv/data"));
  // A relative XDG_CONFIG_HOME is ignored, so roaming_app_data falls back to HOME/.config.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(platform::roaming_app_data().value(), root_ / ".config");
}

TEST_F(KnownFolders, DownloadsFromUserDirs) {
  struct Row {
    const char* name;
    std::string file;
    fs::path expected;
  };
  // Every row rewrites the same user-dirs.dirs; the "no file" row writes an empty one, and every
  // rejected entry ends at the HOME/Downloads default.
  const Row rows[] = {
      {"no file", "", root_ / "Downloads"},
      {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Neu Downloads\"\n", root_ / "Neu Downloads"},
      {"absolute", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n",
       "/data/dl"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", root_ / "a\"b"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", root_},
      {"unquoted is ignored", "XDG_DOWNLOAD_DIR=$HOME/x\n", root_ / "Downloads"},
      {"relative is ignored", "XDG_DOWNLOAD_DIR=\"x/y\"\n", root_ / "Downloads"},
      {"other variable is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", root_ / "Downloads"},
      {"last one wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  for (const auto& r : rows) {
    user_dirs(r.file);
    EXPECT_EQ(platform::downloads_folder().value(), r.expected) << r.name;
  }
}

}  // namespace
