/*
 * Checks the autostart functions against an in-memory registry and process. autostart_enable
 * writes a Run value of the quoted executable path plus --autostart, and resets any
 * StartupApproved marker to the enabled form. autostart_is_enabled needs a Run value that names
 * the current executable with that flag, plus a marker that is absent, empty or has an even first
 * byte. autostart_disable deletes both values. Registry failures come back as the system message
 * plus the code. The fixture checks that every opened key is closed, on success and on failure.
 */
#include "src/lib/services/autostart.h"

#include <gtest/gtest.h>

#include "platform/memory/process_memory.h"
#include "platform/memory/registry_memory.h"
#include "src/lib/services/utf16le.h"

namespace {

using platform::MemoryRegistry;
using Op = platform::MemoryRegistry::Op;
constexpr const char* kName = "Zentrova Pelm";
constexpr const char* kExe = "C:\\Program Files\\Zentrova Pelm\\zentrova-pelm.exe";
// The code whose message is kAccessDenied; the failure tests inject it and expect that message
// back.
constexpr platform::HResult kDenied = 0x80070005;

// The system's own messages. Windows reads them from its message table (Wine's texts differ from
// Windows'); the stand-ins of this system carry Windows' English texts.
#ifdef _WIN32
const std::string kAccessDenied = platform::system_message(0x80070005).value_or("");
const std::string kFileNotFound = platform::system_message(0x80070002).value_or("");
#else
const std::string kAccessDenied = "Access is denied.";
const std::string kFileNotFound = "The system cannot find the file specified.";
#endif

// The true adds a terminating NUL unit: an ASCII string of n characters gives 2 * (n + 1) bytes,
// for example 6 for "ab".
std::vector<uint8_t> sz(std::string_view text) { return lib::utf16le_bytes(text, true); }

struct Autostart : ::testing::Test {
  MemoryRegistry registry;
  platform::MemoryProcess process;
  // The Run value counts as enabled only when it names this path.
  Autostart() { process.exe_path = platform::native_path_from_text(kExe); }

  // Runs after every test, so a path that opens a key and returns early without closing it fails
  // here.
  void TearDown() override { EXPECT_EQ(registry.open_key_count(), 0u) << "a key was left open"; }

  // An error fails the test and also counts as not enabled.
  bool enabled() {
    auto r = lib::autostart_is_enabled(registry, process, kName);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && *r;
  }
};

TEST_F(Autostart, EnableWritesQuotedRunValueAndReadsBackEnabled) {
  ASSERT_TRUE(lib::autostart_enable(registry, process, kName).ok());
  auto run = registry.get(lib::RUN_KEY, kName);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, platform::kRegSz);
  const std::string expected = std::string("\"") + kExe + "\" --autostart";
  EXPECT_EQ(run->data, sz(expected));
  // For the ASCII path each character takes two bytes, plus two for the NUL.
  EXPECT_EQ(run->data.size(), 2 * (expected.size() + 1)) << "the NUL is counted";
  // No StartupApproved key: nothing is written there, and it is not created.
  EXPECT_FALSE(registry.has_key(lib::STARTUP_APPROVED_RUN_KEY));
  EXPECT_TRUE(enabled());
}

TEST_F(Autostart, EnableReplacesADisabledMarkerWithTheEnabledOne) {
  // A marker with first byte 3 next to a valid Run value: the pair reads as disabled until enable
  // rewrites the marker.
  registry.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary,
               {3, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  registry.put(lib::RUN_KEY, kName, platform::kRegSz, sz(std::string("\"") + kExe + "\" --autostart"));
  EXPECT_FALSE(enabled()) << "odd first byte: disabled in Task Manager";
  ASSERT_TRUE(lib::autostart_enable(registry, process, kName).ok());
  auto marker = registry.get(lib::STARTUP_APPROVED_RUN_KEY, kName);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->type, platform::kRegBinary);
  EXPECT_EQ(marker->data, std::vector<uint8_t>(lib::STARTUP_APPROVED_ENABLED.begin(),
                                               lib::STARTUP_APPROVED_ENABLED.end()));
  // Compared with the literal as well, so a change to the constant itself shows.
  EXPECT_EQ(marker->data, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(enabled());
}

// Rows share one registry; each put overwrites the same Run value, so every row is read on its
// own.
TEST_F(Autostart, RunValueForms) {
  const std::string exe = kExe;
  struct Row {
    const char* name;
    std::string run;
    bool enabled;
  } rows[] = {
      {"quoted", "\"" + exe + "\" --autostart", true},
      {"unquoted", exe + " --autostart", true},
      {"other letter case in the path",
       "\"c:\\PROGRAM FILES\\zentrova pelm\\ZENTROVA-PELM.EXE\" --autostart", true},
      {"flag in other case", "\"" + exe + "\" --AUTOSTART", true},
      {"two blanks", "\"" + exe + "\"  --autostart", false},
      {"other flag", "\"" + exe + "\" --autostart2", false},
      {"no flag", "\"" + exe + "\"", false},
      {"other path", "\"C:\\Other\\zentrova-pelm.exe\" --autostart", false},
      {"trailing blank", "\"" + exe + "\" --autostart ", false},
  };
  for (const Row& r : rows) {
    // Matching ignores letter case in both the path and the flag, and accepts the path without
    // quotes, but needs exactly one blank and nothing after the flag.
    registry.put(lib::RUN_KEY, kName, platform::kRegSz, sz(r.run));
    EXPECT_EQ(enabled(), r.enabled) << r.name;
  }
}

TEST_F(Autostart, RunValueTypesAndEncodings) {
  const std::string command = std::string("\"") + kExe + "\" --autostart";
  // False leaves out the NUL, so this is the same text without its terminator.
  auto raw = lib::utf16le_bytes(command, false);
  auto twice_nul = sz(command);
  // Two more zero bytes add a second NUL unit; the value still reads as enabled.
  twice_nul.insert(twice_nul.end(), {0, 0});
  auto odd = sz(command);
  // One extra byte makes the length odd, so the data is not a whole number of UTF-16 units.
  odd.push_back('x');
  auto surrogate = lib::utf16le_bytes(command, false);
  // Bytes 0x00, 0xD8 form the little-endian unit 0xD800, a high surrogate followed by NUL instead
  // of a low one.
  surrogate.insert(surrogate.end(), {0x00, 0xD8, 0, 0});  // an unpaired high surrogate
  struct Row {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    bool enabled;
  } rows[] = {
      {"REG_SZ without NUL", platform::kRegSz, raw, true},
      {"REG_SZ with two NULs", platform::kRegSz, twice_nul, true},
      {"REG_EXPAND_SZ", platform::kRegExpandSz, sz(command), true},
      {"REG_BINARY", platform::kRegBinary, sz(command), false},
      {"REG_DWORD", platform::kRegDword, {1, 0, 0, 0}, false},
      {"odd length", platform::kRegSz, odd, false},
      {"unpaired surrogate", platform::kRegSz, surrogate, false},
  };
  for (const Row& r : rows) {
    registry.put(lib::RUN_KEY, kName, r.type, r.data);
    EXPECT_EQ(enabled(), r.enabled) << r.name;
  }
}

TEST_F(Autostart, StartupApprovedMarker) {
  registry.put(lib::RUN_KEY, kName, platform::kRegSz, sz(std::string("\"") + kExe + "\" --autostart"));
  // With no StartupApproved key at all, the Run value alone decides.
  EXPECT_TRUE(enabled()) << "marker key missing";
  registry.add_key(lib::STARTUP_APPROVED_RUN_KEY);
  // The key now exists but has no value for this name; still enabled.
  EXPECT_TRUE(enabled()) << "marker value missing";
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    bool enabled;
  } rows[] = {
      {"empty", {}, true},
      {"first byte 02", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"first byte 06", {6, 0, 0}, true},
      {"first byte 03", {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"first byte 01", {1}, false},
  };
  for (const Row& r : rows) {
    // Only the first byte counts: 02 and 06 are even and enabled, 03 and 01 are odd and disabled,
    // and an empty value is enabled.
    registry.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary, r.data);
    EXPECT_EQ(enabled(), r.enabled) << r.name;
  }
}

TEST_F(Autostart, NoRunValueIsDisabledWhateverTheMarker) {
  EXPECT_FALSE(enabled());
  // An enabled marker without a Run value still reads as disabled.
  registry.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary, {2});
  EXPECT_FALSE(enabled());
}

TEST_F(Autostart, MovedExecutableIsDisabledUntilEnabledAgain) {
  ASSERT_TRUE(lib::autostart_enable(registry, process, kName).ok());
  // The Run value still names the old path, so it no longer matches; enabling again writes the new
  // path.
  process.exe_path = platform::native_path_from_text("D:\\Apps\\zentrova-pelm.exe");
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(lib::autostart_enable(registry, process, kName).ok());
  EXPECT_TRUE(enabled());
}

TEST_F(Autostart, DisableRemovesBothValuesAndSucceedsWithNothingThere) {
  // Deleting values or keys that are absent succeeds, so disable can be repeated.
  EXPECT_TRUE(lib::autostart_disable(registry, kName).ok()) << "neither key exists";
  registry.add_key(lib::RUN_KEY);
  registry.add_key(lib::STARTUP_APPROVED_RUN_KEY);
  EXPECT_TRUE(lib::autostart_disable(registry, kName).ok()) << "keys without values";

  registry.put(lib::RUN_KEY, kName, platform::kRegSz, sz("x"));
  // A value of another name in the same key must survive.
  registry.put(lib::RUN_KEY, "Other", platform::kRegSz, sz("y"));
  registry.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary, {3});
  ASSERT_TRUE(lib::autostart_disable(registry, kName).ok());
  EXPECT_FALSE(registry.get(lib::RUN_KEY, kName));
  EXPECT_FALSE(registry.get(lib::STARTUP_APPROVED_RUN_KEY, kName));
  EXPECT_TRUE(registry.get(lib::RUN_KEY, "Other")) << "other programs' values stay";
  EXPECT_FALSE(enabled());
}

TEST_F(Autostart, RegistryFailuresAnswerMessageAndCode) {
  const std::string denied = kAccessDenied + " (0x80070005)";
  struct Row {
    const char* name;
    Op op;
    std::string_view subkey;
    int command;  // 0 enable, 1 disable, 2 is_enabled
  } rows[] = {
      {"enable: create Run", Op::CreateKey, lib::RUN_KEY, 0},
      {"enable: set Run", Op::SetValue, lib::RUN_KEY, 0},
      {"enable: open StartupApproved", Op::OpenKey, lib::STARTUP_APPROVED_RUN_KEY, 0},
      {"enable: set StartupApproved", Op::SetValue, lib::STARTUP_APPROVED_RUN_KEY, 0},
      {"disable: open Run", Op::OpenKey, lib::RUN_KEY, 1},
      {"disable: delete Run", Op::DeleteValue, lib::RUN_KEY, 1},
      {"disable: open StartupApproved", Op::OpenKey, lib::STARTUP_APPROVED_RUN_KEY, 1},
      {"disable: delete StartupApproved", Op::DeleteValue, lib::STARTUP_APPROVED_RUN_KEY, 1},
      {"is_enabled: open Run", Op::OpenKey, lib::RUN_KEY, 2},
      {"is_enabled: query Run", Op::QueryValue, lib::RUN_KEY, 2},
      {"is_enabled: open StartupApproved", Op::OpenKey, lib::STARTUP_APPROVED_RUN_KEY, 2},
      {"is_enabled: query StartupApproved", Op::QueryValue, lib::STARTUP_APPROVED_RUN_KEY, 2},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh registry holding both values, so every step up to the failing one can
    // be reached.
    MemoryRegistry reg;
    reg.put(lib::RUN_KEY, kName, platform::kRegSz, sz("x"));
    reg.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary, {2});
    // Only the operation named on that subkey fails; the rest of the registry behaves normally.
    reg.fail(r.op, std::string(r.subkey), kDenied);
    std::string error;
    if (r.command == 0) {
      auto res = lib::autostart_enable(reg, process, kName);
      ASSERT_FALSE(res.ok()) << r.name;
      error = res.error();
    } else if (r.command == 1) {
      auto res = lib::autostart_disable(reg, kName);
      ASSERT_FALSE(res.ok()) << r.name;
      error = res.error();
    } else {
      auto res = lib::autostart_is_enabled(reg, process, kName);
      ASSERT_FALSE(res.ok()) << r.name;
      error = res.error();
    }
    // The message is followed by the code in hex within parentheses, and it is the same for every
    // step that fails.
    EXPECT_EQ(error, denied) << r.name;
    // Checked for each row, because each failure path must close any key it opened before
    // returning.
    EXPECT_EQ(reg.open_key_count(), 0u) << r.name << ": a key was left open";
  }
}

TEST_F(Autostart, FailureOrderAndWhatStays) {
  // A failing StartupApproved step leaves the Run value written.
  registry.add_key(lib::STARTUP_APPROVED_RUN_KEY);
  registry.fail(Op::SetValue, std::string(lib::STARTUP_APPROVED_RUN_KEY), kDenied);
  EXPECT_FALSE(lib::autostart_enable(registry, process, kName).ok());
  // The Run value was written before the marker step failed, and is not rolled back.
  EXPECT_TRUE(registry.get(lib::RUN_KEY, kName));

  // A failing Run delete leaves the StartupApproved key untouched.
  MemoryRegistry reg;
  reg.put(lib::RUN_KEY, kName, platform::kRegSz, sz("x"));
  reg.put(lib::STARTUP_APPROVED_RUN_KEY, kName, platform::kRegBinary, {3});
  reg.fail(Op::DeleteValue, std::string(lib::RUN_KEY), kDenied);
  // Disable stops at the failing Run delete, so the marker delete is never tried.
  EXPECT_FALSE(lib::autostart_disable(reg, kName).ok());
  EXPECT_TRUE(reg.get(lib::STARTUP_APPROVED_RUN_KEY, kName));

  // The StartupApproved read fails even when there is no Run value.
  MemoryRegistry empty;
  empty.fail(Op::OpenKey, std::string(lib::STARTUP_APPROVED_RUN_KEY), kDenied);
  auto r = lib::autostart_is_enabled(empty, process, kName);
  ASSERT_FALSE(r.ok());
  // With no Run value, is_enabled still opens StartupApproved, so its failure is reported rather
  // than a plain false.
  EXPECT_EQ(r.error(), kAccessDenied + " (0x80070005)");
}

TEST_F(Autostart, ExecutablePathFailureComesBeforeAnyRegistryCall) {
  // An executable path error is reported as the message plus "os error" and the decimal code,
  // unlike registry errors, which carry hex codes.
  process.exe_error = platform::kErrorAccessDenied;
  auto enabled = lib::autostart_is_enabled(registry, process, kName);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error(), kAccessDenied + " (os error 5)");
  auto enable = lib::autostart_enable(registry, process, kName);
  ASSERT_FALSE(enable.ok());
  EXPECT_EQ(enable.error(), kAccessDenied + " (os error 5)");
  // No registry call at all shows the path is looked up before the registry is touched.
  EXPECT_EQ(registry.call_count(), 0);
}

TEST(OsErrorText, MessageAndCodeOrCodeAlone) {
  // A code with a message gives the message plus the code as 0x and eight uppercase hex digits; a
  // code without one gives the hex code alone.
  EXPECT_EQ(lib::os_error_text(0x80070002), kFileNotFound + " (0x80070002)");
  EXPECT_EQ(lib::os_error_text(0x8007FFFF), "0x8007FFFF");
#ifndef _WIN32
  // Windows has a message for 10 (ERROR_BAD_ENVIRONMENT); the stand-in's table does not.
  EXPECT_EQ(lib::os_error_text(0x0000000A), "0x0000000A");
#endif
}

TEST(CurrentExeString, UnconvertibleUnitsBecomeReplacementCharacters) {
  platform::MemoryProcess process;
  // The byte 0xFF is not valid UTF-8 on its own.
  process.exe_path = platform::native_path_from_text("/opt/pelm/\xFFzentrova");
  auto text = lib::current_exe_string(process);
  ASSERT_TRUE(text.ok());
  // The invalid unit comes out as the replacement character's UTF-8 bytes, and the text around it
  // is kept.
  EXPECT_EQ(*text, "/opt/pelm/\xEF\xBF\xBDzentrova");
  process.exe_error = 0xFFFF;
  // An error comes back as "os error" plus the decimal code, so 0xFFFF gives 65535.
  EXPECT_EQ(lib::current_exe_string(process).error(), "os error 65535");
}

}  // namespace
