// The registry calls and the autostart entry against the Win32 registry of the current user.
// Each test keeps its keys below a private key, read back with the Win32 calls themselves.
#include "platform/windows/registry_windows.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "src/lib/services/autostart.h"
#include "src/lib/services/utf16le.h"
#include "tests/windows/support.h"

namespace {

// HRESULTs in the 0x8007 family wrap the Win32 codes ERROR_FILE_NOT_FOUND (2) and
// ERROR_ACCESS_DENIED (5).
constexpr platform::HResult kNotFound = 0x80070002, kDenied = 0x80070005;
constexpr const char* kName = "Zentrova Pelm";

std::wstring wide(std::string_view s) { return platform::path_from_utf8(s).native(); }

struct Win32Value {
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// Each test gets a fresh root key below HKCU; `registry_` is rooted there, so relative key names
// given to it land only under that root.
class Registry : public ::testing::Test {
 protected:
  // Members initialize in declaration order, and `root_` is declared before `registry_`, so the
  // root name exists when the rooted registry is made from it.
  Registry()
      : root_(windows_test::unique_name("Software\\ZentrovaPelmTests\\r")),
        registry_(std::move(*platform::make_registry_below_current_user(root_))) {}
  // The registry object goes first, then RegDeleteTreeW removes the root with every subkey, so no
  // test sees another's keys.
  ~Registry() override {
    registry_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(root_).c_str());
  }

  // RegGetValueW on HKCU\<root>\<subkey>, without any conversion of the data.
  std::optional<Win32Value> value(std::string_view subkey, std::string_view name) {
    const std::wstring key = wide(root_ + "\\" + std::string(subkey));
    DWORD size = 0, type = 0;
    // RRF_RT_ANY accepts every value type and RRF_NOEXPAND keeps REG_EXPAND_SZ text unexpanded, so
    // the bytes compared are exactly the ones stored.
    const DWORD raw = RRF_RT_ANY | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), wide(name).c_str(), raw, &type, nullptr,
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    Win32Value v{type, std::vector<uint8_t>(size)};
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), wide(name).c_str(), raw, &type,
                     v.data.data(), &size) != ERROR_SUCCESS)
      return std::nullopt;
    v.data.resize(size);
    return v;
  }
  // Any failure to open, not just absence, counts as a missing key.
  bool key_exists(std::string_view subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(root_ + "\\" + std::string(subkey)).c_str(), 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  // An ASSERT inside a void helper returns only from the helper; the calling test goes on.
  void create(std::string_view subkey) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(root_ + "\\" + std::string(subkey)).c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void put(std::string_view subkey, std::string_view name, DWORD type,
           const std::vector<uint8_t>& data) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, wide(root_ + "\\" + std::string(subkey)).c_str(),
                              wide(name).c_str(), type, data.data(), DWORD(data.size())),
              ERROR_SUCCESS);
  }

  std::string root_;
  std::unique_ptr<platform::Registry> registry_;
  // Gives the autostart code this executable's path to build and compare its command with.
  std::unique_ptr<platform::Process> process_ = platform::make_current_process();
};

// `A\B` is created with both levels in one call. "Empty" stores zero bytes. The long value holds
// 3000 characters plus a NUL, 3001 UTF-16 units or 6002 bytes.
TEST_F(Registry, CallsKeepTypeBytesAndAccessRights) {
  auto key = registry_->create_key("A\\B", platform::kKeyRead | platform::kKeyWrite);
  ASSERT_TRUE(key.ok());
  const std::vector<uint8_t> binary = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(registry_->set_value(*key, "Bin", platform::kRegBinary, binary).ok());
  ASSERT_TRUE(registry_->set_value(*key, "Empty", platform::kRegBinary, {}).ok());
  const auto long_data = lib::utf16le_bytes(std::string(3000, 'x'), true);
  ASSERT_TRUE(registry_->set_value(*key, "\uD55C", platform::kRegSz, long_data).ok());
  ASSERT_TRUE(registry_->close_key(*key).ok());
  EXPECT_EQ(value("A\\B", "Bin")->data, binary);
  EXPECT_EQ(value("A\\B", "Bin")->type, DWORD(REG_BINARY));
  EXPECT_TRUE(value("A\\B", "Empty")->data.empty());

  // Registry key names compare without regard to letter case.
  auto read = registry_->open_key("a\\b", platform::kKeyRead);  // any letter case
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(registry_->query_value(*read, "\uD55C").value().data, long_data)
      << "a value larger than the first buffer";
  EXPECT_EQ(registry_->query_value(*read, "missing").error(), kNotFound);
  // A handle opened for reading alone refuses writes and deletes with access denied.
  EXPECT_EQ(registry_->set_value(*read, "v", platform::kRegBinary, binary).error(), kDenied)
      << "KEY_READ cannot write";
  EXPECT_EQ(registry_->delete_value(*read, "Bin").error(), kDenied);
  ASSERT_TRUE(registry_->close_key(*read).ok());

  auto write = registry_->open_key("A\\B", platform::kKeyWrite);
  ASSERT_TRUE(write.ok());
  // Value names are case-insensitive too, so "bin" deletes "Bin" and the second delete finds
  // nothing.
  EXPECT_TRUE(registry_->delete_value(*write, "bin").ok());
  EXPECT_EQ(registry_->delete_value(*write, "Bin").error(), kNotFound);
  ASSERT_TRUE(registry_->close_key(*write).ok());
  // Opening never creates: the missing key is reported and still absent afterwards.
  EXPECT_EQ(registry_->open_key("A\\Nothing", platform::kKeyRead).error(), kNotFound);
  EXPECT_FALSE(key_exists("A\\Nothing")) << "opening created the key";
}

// This registry is not rooted, so the key path must carry `root_` itself. The bytes 7,0,0,0 are
// the little-endian DWORD 7.
TEST_F(Registry, TheCurrentUsersRegistryIsHkeyCurrentUser) {
  auto hkcu = platform::make_current_user_registry();
  auto key = hkcu->create_key(root_ + "\\Direct", platform::kKeyWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(hkcu->set_value(*key, "v", platform::kRegDword, std::vector<uint8_t>{7, 0, 0, 0}).ok());
  ASSERT_TRUE(hkcu->close_key(*key).ok());
  auto v = value("Direct", "v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, DWORD(REG_DWORD));
  EXPECT_EQ(v->data, (std::vector<uint8_t>{7, 0, 0, 0}));
}

// The expected command is the quoted executable path followed by " --autostart". A 40-unit command
// would be stored as (40+1)*2 = 82 bytes.
TEST_F(Registry, EnableWritesTheRunValueWithItsNulCounted) {
  const std::string exe = lib::current_exe_string(*process_).value();
  EXPECT_TRUE(exe.ends_with("windows_platform_tests.exe")) << exe;
  ASSERT_TRUE(lib::autostart_enable(*registry_, *process_, kName).ok());
  auto run = value(lib::RUN_KEY, kName);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, DWORD(REG_SZ));
  const std::string command = "\"" + exe + "\" --autostart";
  // UTF-16 units of the text and one NUL unit, all counted in the data size.
  EXPECT_EQ(run->data.size(), (platform::path_from_utf8(command).native().size() + 1) * 2);
  EXPECT_EQ(run->data, lib::utf16le_bytes(command, true));
  EXPECT_FALSE(key_exists(lib::STARTUP_APPROVED_RUN_KEY))
      << "without Windows' own key only the Run value is written";
  EXPECT_TRUE(lib::autostart_is_enabled(*registry_, *process_, kName).value());
}

// The enable at 408 may overwrite the value, so 409 writes the disabled bytes again before
// checking. The second enable must then replace them with leading 2 and eleven zeros, the form the
// test reads as enabled.
TEST_F(Registry, EnableReplacesADisabledStartupApprovedValueWithTwelveBytes) {
  create(lib::STARTUP_APPROVED_RUN_KEY);
  put(lib::STARTUP_APPROVED_RUN_KEY, kName, REG_BINARY, {3, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(lib::autostart_enable(*registry_, *process_, kName).ok());
  put(lib::STARTUP_APPROVED_RUN_KEY, kName, REG_BINARY, {3, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(lib::autostart_is_enabled(*registry_, *process_, kName).value())
      << "disabled in Task Manager";
  ASSERT_TRUE(lib::autostart_enable(*registry_, *process_, kName).ok());
  auto approved = value(lib::STARTUP_APPROVED_RUN_KEY, kName);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->type, DWORD(REG_BINARY));
  EXPECT_EQ(approved->data, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(lib::autostart_is_enabled(*registry_, *process_, kName).value());
  // An empty StartupApproved value leaves the entry counted as enabled.
  put(lib::STARTUP_APPROVED_RUN_KEY, kName, REG_BINARY, {});
  EXPECT_TRUE(lib::autostart_is_enabled(*registry_, *process_, kName).value())
      << "an empty value does not disable";
}

// Only ASCII letters are upper-cased, so the "other letter case" row changes the path without
// touching non-ASCII bytes.
TEST_F(Registry, HandWrittenRunValuesAndDisable) {
  const std::string exe = lib::current_exe_string(*process_).value();
  std::string upper = exe;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  struct Row {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
    bool enabled;
  } rows[] = {
      {"unquoted", REG_SZ, lib::utf16le_bytes(exe + " --autostart", true), true},
      {"other letter case", REG_EXPAND_SZ, lib::utf16le_bytes("\"" + upper + "\" --autostart", true),
       true},
      {"two blanks", REG_SZ, lib::utf16le_bytes("\"" + exe + "\"  --autostart", true), false},
      {"another path", REG_SZ, lib::utf16le_bytes("\"C:\\other.exe\" --autostart", true), false},
      {"a DWORD", REG_DWORD, {1, 0, 0, 0}, false},
  };
  // Every row overwrites the same Run value, so each check sees only that row's type and data. An
  // unquoted path, other letter case and REG_EXPAND_SZ are accepted. A doubled blank, another path
  // and a DWORD are not.
  for (const Row& r : rows) {
    put(lib::RUN_KEY, kName, r.type, r.data);
    auto enabled = lib::autostart_is_enabled(*registry_, *process_, kName);
    ASSERT_TRUE(enabled.ok()) << r.name << ": " << enabled.error();
    EXPECT_EQ(*enabled, r.enabled) << r.name;
  }
  create(lib::STARTUP_APPROVED_RUN_KEY);
  put(lib::STARTUP_APPROVED_RUN_KEY, kName, REG_BINARY, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Disable removes both the Run value and the StartupApproved value. A second disable with
  // nothing left still succeeds.
  ASSERT_TRUE(lib::autostart_disable(*registry_, kName).ok());
  EXPECT_FALSE(value(lib::RUN_KEY, kName));
  EXPECT_FALSE(value(lib::STARTUP_APPROVED_RUN_KEY, kName));
  EXPECT_TRUE(lib::autostart_disable(*registry_, kName).ok()) << "nothing left to disable";
  EXPECT_FALSE(lib::autostart_is_enabled(*registry_, *process_, kName).value());
}

// The text is the system message followed by the code in parentheses. When no message exists, the
// result is the code alone as eight uppercase hex digits.
TEST(SystemMessages, OsErrorTextEndsWithTheCode) {
  // The message itself is the system's, in its language (and Wine's texts differ from Windows'):
  // only its presence and the code after it are fixed.
  const std::string denied = lib::os_error_text(0x80070005);
  ASSERT_TRUE(denied.ends_with(" (0x80070005)")) << denied;
  EXPECT_GT(denied.size(), std::string(" (0x80070005)").size());
  const std::string missing = lib::os_error_text(0x80070002);
  EXPECT_TRUE(missing.ends_with(" (0x80070002)")) << missing;
  EXPECT_EQ(missing.find_first_of("\r\n"), std::string::npos) << "line breaks are removed";
  if (windows_test::under_wine()) {
    // Wine's table has no text for REGDB_E_CLASSNOTREG: the code stands alone.
    EXPECT_EQ(lib::os_error_text(0x80040154), "0x80040154");
  } else {
    EXPECT_TRUE(lib::os_error_text(0x80040154).ends_with(" (0x80040154)"));
  }
  EXPECT_EQ(lib::os_error_text(0x8007FFFF), "0x8007FFFF") << "no message for this code";
}

}  // namespace
