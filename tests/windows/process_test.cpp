// The process token, the executable's path and the known folders, through their Win32 calls.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "tests/windows/support.h"

namespace {

namespace fs = std::filesystem;

// Closes the token before checking the result, because a failing ASSERT returns from the test and
// would otherwise leave the handle open.
TEST(WindowsProcess, ElevationTypeOfTheRunningToken) {
  auto process = platform::make_current_process();
  auto token = process->open_process_token(platform::kTokenQuery);
  ASSERT_TRUE(token.ok()) << token.error();
  auto type = process->token_elevation_type(*token);
  process->close_handle(*token);
  ASSERT_TRUE(type.ok()) << type.error();
  if (windows_test::under_wine()) {
    EXPECT_EQ(*type, platform::kTokenElevationTypeFull) << "Wine's token always reads as full";
  } else {
    EXPECT_GE(*type, platform::kTokenElevationTypeDefault);
    EXPECT_LE(*type, platform::kTokenElevationTypeLimited);
  }
  // A token opened without TOKEN_QUERY cannot be asked.
  auto blind = process->open_process_token(0);
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(process->token_elevation_type(*blind).error(), platform::kErrorAccessDenied);
  process->close_handle(*blind);
}

TEST(WindowsProcess, ModuleFileNameIsThisExecutable) {
  auto process = platform::make_current_process();
  auto path = process->module_file_name();
  ASSERT_TRUE(path.ok()) << path.error();
  // 32768 wide characters is the longest path Windows allows, so the direct call cannot truncate;
  // its return value counts no NUL, which is why the string is built from `n`.
  wchar_t own[32768];
  const DWORD n = GetModuleFileNameW(nullptr, own, 32768);
  EXPECT_EQ(*path, std::wstring(own, n));
  const fs::path exe(*path);
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), L"windows_platform_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(exe));
  // The valid non-ASCII character keeps its UTF-8 bytes and only the lone `D800` unit is replaced,
  // so one bad unit does not spoil the rest of the path.
  EXPECT_EQ(platform::native_path_to_text(L"C:\\a\\\uD55C\xD800.exe"), "C:\\a\\\xED\x95\x9C\uFFFD.exe")
      << "an unpaired surrogate becomes U+FFFD";
}

// Each folder lookup runs once, while the row array is built and before the loop.
TEST(KnownFolders, TheShellsFoldersOfThisUser) {
  struct Row {
    const char* name;
    platform::FolderResult folder;
    const char* leaf;  // the folder's own name, as Windows names it by default
  } rows[] = {
      {"RoamingAppData", platform::roaming_app_data(), "Roaming"},
      {"LocalAppData", platform::local_app_data(), "Local"},
      {"Downloads", platform::downloads_folder(), "Downloads"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(r.folder.ok()) << r.name << ": " << r.folder.error();
    const fs::path& p = *r.folder;
    EXPECT_TRUE(p.is_absolute()) << r.name;
    EXPECT_TRUE(fs::is_directory(p)) << r.name << ": " << p;
    // A user may move Downloads elsewhere on Windows; the test prefix keeps the defaults.
    if (windows_test::under_wine()) {
      EXPECT_EQ(platform::path_to_utf8_lossy(p.filename()), r.leaf) << r.name;
    }
  }
  // Roaming and Local are separate folders, so the two lookups must not collapse to one.
  EXPECT_NE(*rows[0].folder, *rows[1].folder);
}

}  // namespace
