/*
 * Tests the hive-file registry, which keeps one user's keys and values in a JSON file in a
 * per-test temporary directory that the fixture removes. Cases write through one Registry and read
 * through another on the same file, and check access rights, malformed paths, missing entries and
 * a damaged file. They also check that two helper processes writing at once lose nothing, and that
 * the autostart calls built on the registry work. Values are compared as raw bytes with their
 * type, and strings are encoded with lib::utf16le_bytes.
 */
#include "platform/linux/registry_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "src/lib/services/autostart.h"
#include "src/lib/services/utf16le.h"
#include "tests/services/run_process.h"

namespace {

namespace fs = std::filesystem;
using platform::RegKey;

constexpr platform::HResult kNotFound = 0x80070002, kDenied = 0x80070005;

struct HiveFile : ::testing::Test {
  // unique_name adds the pid and the time, so concurrent runs get separate directories.
  fs::path dir = fs::temp_directory_path() / services_test::unique_name("pelm-hive");
  fs::path file = dir / "winreg" / "HKEY_CURRENT_USER.json";
  // The Registry is made before the file exists; the file appears only once something is written.
  std::unique_ptr<platform::Registry> registry = platform::make_hive_file_registry(file);
  ~HiveFile() override { fs::remove_all(dir); }

  RegKey create(std::string_view subkey, uint32_t access = platform::kKeyRead | platform::kKeyWrite) {
    auto key = registry->create_key(subkey, access);
    EXPECT_TRUE(key.ok());
    // On failure the expectation records the error and an empty RegKey is returned, so the
    // caller's later calls fail instead of the fixture stopping.
    return key.ok() ? *key : RegKey{};
  }
};

TEST_F(HiveFile, ValuesKeepTypeAndBytesAcrossRegistryObjects) {
  RegKey key = create("Software\\Test\\Run");
  // The stored bytes must come back identical, quotes and spaces included.
  const auto sz = lib::utf16le_bytes("\"C:\\a b\\x.exe\" --autostart", true);
  ASSERT_TRUE(registry->set_value(key, "Zentrova Pelm", platform::kRegSz, sz).ok());
  const std::vector<uint8_t> binary = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(registry->set_value(key, "Bin", platform::kRegBinary, binary).ok());
  // An empty value must come back as empty data, not as missing.
  ASSERT_TRUE(registry->set_value(key, "Empty", platform::kRegBinary, {}).ok());
  ASSERT_TRUE(registry->close_key(key).ok());

  // A second Registry on the same file can only see what was written to the file, so this checks
  // that the values were persisted.
  auto other = platform::make_hive_file_registry(file);
  // Key names and value names are matched regardless of letter case.
  auto read = other->open_key("software\\TEST\\run", platform::kKeyRead);  // any letter case
  ASSERT_TRUE(read.ok());
  auto v = other->query_value(*read, "zentrova pelm");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->type, platform::kRegSz);
  EXPECT_EQ(v->data, sz);
  EXPECT_EQ(other->query_value(*read, "Bin")->data, binary);
  EXPECT_TRUE(other->query_value(*read, "Empty")->data.empty());
  EXPECT_EQ(other->query_value(*read, "Missing").error(), kNotFound);
  ASSERT_TRUE(other->close_key(*read).ok());
  // Closing the same handle a second time fails.
  EXPECT_EQ(other->close_key(*read).error(), 0x80070006u) << "a closed handle is invalid";

  // No temporary file is left beside the hive.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_TRUE(e.path() == file || e.path().extension() == ".lock") << e.path();
  // The permission bits must be exactly owner read and write, 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HiveFile, MissingKeysAccessRightsAndDeletes) {
  EXPECT_EQ(registry->open_key("Software\\Nothing", platform::kKeyRead).error(), kNotFound);
  EXPECT_FALSE(fs::exists(file)) << "reading creates nothing";
  // Creating A\B\C also creates A and A\B.
  RegKey parent_child = create("A\\B\\C");
  ASSERT_TRUE(registry->close_key(parent_child).ok());
  auto parent = registry->open_key("A\\B", platform::kKeyRead);
  ASSERT_TRUE(parent.ok()) << "parents are created with the key";

  // The handle was opened with kKeyRead only, so both the write and the delete are denied.
  EXPECT_EQ(registry->set_value(*parent, "v", platform::kRegDword, std::vector<uint8_t>{1, 0, 0, 0}).error(),
            kDenied)
      << "KEY_READ cannot write";
  EXPECT_EQ(registry->delete_value(*parent, "v").error(), kDenied);
  (void)registry->close_key(*parent);

  auto write_only = registry->open_key("A\\B", platform::kKeyWrite);
  ASSERT_TRUE(write_only.ok());
  ASSERT_TRUE(registry->set_value(*write_only, "v", platform::kRegDword, std::vector<uint8_t>{1, 0, 0, 0}).ok());
  // Write access does not grant read access.
  EXPECT_EQ(registry->query_value(*write_only, "v").error(), kDenied) << "KEY_WRITE cannot read";
  // Deleting "V" removes "v", since names ignore case; deleting again finds nothing.
  EXPECT_TRUE(registry->delete_value(*write_only, "V").ok());
  EXPECT_EQ(registry->delete_value(*write_only, "v").error(), kNotFound);
  (void)registry->close_key(*write_only);

  // A leading separator, an empty part between two separators, and a lone 0xFF byte, which is not
  // valid UTF-8, are each refused with the same error.
  for (const char* bad : {"\\A", "A\\\\B", "A\\\xFF"})
    EXPECT_EQ(registry->create_key(bad, platform::kKeyWrite).error(), 0x80070057u) << bad;
}

TEST_F(HiveFile, DamagedHiveIsReportedAndKept) {
  fs::create_directories(file.parent_path());
  // The file holds JSON that breaks off partway.
  std::ofstream(file) << "{\"keys\": [ not json";
  auto key = registry->create_key("Software", platform::kKeyWrite);
  ASSERT_FALSE(key.ok());
  // The parse failure is reported with this code, which lib::os_error_text turns into the text
  // below.
  EXPECT_EQ(key.error(), 0x800703F7u);
  EXPECT_EQ(lib::os_error_text(key.error()),
            "The configuration registry database is corrupt. (0x800703F7)");
  // The failed call must leave the damaged file exactly as it was.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"keys\": [ not json");
}

TEST_F(HiveFile, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 40;
  // Both helpers start before either has finished; each write is its own locked update.
  std::vector<std::string> a = {SERVICES_HELPER, "write-values", file.string(), "a", std::to_string(kEach)};
  std::vector<std::string> b = {SERVICES_HELPER, "write-values", file.string(), "b", std::to_string(kEach)};
  services_test::Run ra, rb;
  // b runs on another thread while a runs here, so the two helpers overlap.
  std::thread other([&] { rb = services_test::run_process(b); });
  ra = services_test::run_process(a);
  other.join();
  ASSERT_EQ(ra.status, 0) << ra.out;
  ASSERT_EQ(rb.status, 0) << rb.out;
  auto key = registry->open_key("Software\\Race", platform::kKeyRead);
  ASSERT_TRUE(key.ok());
  // All 2 x 40 values must be present; an update lost between the processes would drop some.
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      auto v = registry->query_value(*key, prefix + std::to_string(i));
      ASSERT_TRUE(v.ok()) << prefix << i << " was lost";
      EXPECT_EQ(v->data, lib::utf16le_bytes(std::to_string(i), true));
    }
  }
  (void)registry->close_key(*key);
}

TEST_F(HiveFile, AutostartRoundTripWithThisExecutable) {
  auto process = platform::make_current_process();
  const std::string name = "Zentrova Pelm";
  ASSERT_TRUE(lib::autostart_enable(*registry, *process, name).ok());
  EXPECT_TRUE(lib::autostart_is_enabled(*registry, *process, name).value());
  auto run = lib::read_registry_value(*registry, lib::RUN_KEY, name);
  ASSERT_TRUE(run.ok() && run->has_value());
  // autostart_enable stores this executable's path in quotes, followed by --autostart.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ((*run)->data, lib::utf16le_bytes("\"" + exe + "\" --autostart", true));
  ASSERT_TRUE(lib::autostart_disable(*registry, name).ok());
  // After disabling, the value is gone, not just emptied.
  EXPECT_FALSE(lib::autostart_is_enabled(*registry, *process, name).value());
  EXPECT_FALSE(lib::read_registry_value(*registry, lib::RUN_KEY, name)->has_value());
}

}  // namespace
