// The vault against the Credential Manager: what CredReadW gives back for an entry this program
// wrote, entries written by others, and two processes sharing one entry.
#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wincred.h>

#include "src/lib/services/utf16le.h"
#include "src/lib/services/vault.h"
#include "tests/windows/support.h"

namespace {

// Without "--smoke-test", so the vault uses the normal entry.
const std::vector<std::string> kArgs = {"pelm"};

// The path's native string is UTF-16 on Windows, as the W calls need.
std::wstring wide(std::string_view s) { return platform::path_from_utf8(s).native(); }

// Each test gets a fresh store and an entry name of its own. The destructor deletes both the
// normal and the ".smoke" entry, ignoring results, so a test that created neither still cleans up.
class CredentialManager : public ::testing::Test {
 protected:
  // Each test its own identifier, so parallel runs never share an entry.
  std::string id = windows_test::unique_name("test.pelm");
  // The entry name the vault uses for `id`; the tests read and delete it directly.
  std::string target = "refresh-token." + id;
  std::unique_ptr<platform::CredentialStore> store = platform::make_credential_store();
  ~CredentialManager() override {
    CredDeleteW(wide(target).c_str(), CRED_TYPE_GENERIC, 0);
    CredDeleteW(wide(target + ".smoke").c_str(), CRED_TYPE_GENERIC, 0);
  }

  // An entry written by someone else, straight through CredWriteW.
  void write_raw(const std::vector<uint8_t>& blob) {
    // CREDENTIALW takes non-const pointers, hence the local copies of the name and the blob.
    std::wstring name = wide(target);
    std::vector<uint8_t> bytes = blob;
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = name.data();
    c.CredentialBlobSize = DWORD(bytes.size());
    c.CredentialBlob = bytes.data();
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
  }
};

TEST_F(CredentialManager, AStoredTokenReadsBackAsAGenericCredentialInUtf16) {
  const std::string token = "tok-\xED\x95\x9C\xF0\x9F\x98\x80";  // a Korean letter and an emoji
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, token).ok());
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(wide(target).c_str(), CRED_TYPE_GENERIC, 0, &c)) << GetLastError();
  EXPECT_EQ(c->Type, DWORD(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(c->TargetName), wide(target));
  EXPECT_EQ(std::wstring(c->UserName), L"refresh-token");
  EXPECT_TRUE(!c->TargetAlias || !*c->TargetAlias) << "no alias";
  EXPECT_EQ(c->Flags, 0u);
  // Unlike write_raw, the vault persists with CRED_PERSIST_ENTERPRISE, user name "refresh-token"
  // and no attributes.
  EXPECT_EQ(c->Persist, DWORD(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(c->AttributeCount, 0u);
  // Little-endian UTF-16 without a terminator: "tok-", one unit, a surrogate pair.
  ASSERT_EQ(c->CredentialBlobSize, 7u * 2);
  // Copied out first because CredFree below releases the buffer CredReadW allocated.
  const std::vector<uint8_t> blob(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize);
  EXPECT_EQ(blob, (std::vector<uint8_t>{'t', 0, 'o', 0, 'k', 0, '-', 0, 0x5C, 0xD5, 0x3D, 0xD8,
                                        0x00, 0xDE}));
  CredFree(c);
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), token);

  // Replaced whole by the next store, whatever the entry held before.
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, std::string(200, 'x')).ok());
  // 200 ASCII characters make 400 bytes, again with no terminator.
  EXPECT_EQ(store->read(target, platform::kCredTypeGeneric)->blob,
            lib::utf16le_bytes(std::string(200, 'x'), false));
}

TEST_F(CredentialManager, MissingEntriesAndForeignBlobs) {
  // A missing entry reads as an empty token and deleting it succeeds through the vault, while the
  // raw store reports kErrorNotFound for both.
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "");
  EXPECT_EQ(store->read(target, platform::kCredTypeGeneric).error(), platform::kErrorNotFound);
  EXPECT_TRUE(lib::delete_refresh_token(*store, id, kArgs).ok()) << "deleting nothing succeeds";
  EXPECT_EQ(store->remove(target, platform::kCredTypeGeneric).error(), platform::kErrorNotFound);

  struct Row {
    const char* name;
    std::vector<uint8_t> blob;
  } rows[] = {{"odd length", {'a', 0, 'b'}}, {"unpaired surrogate", {'a', 0, 0x00, 0xD8}}};
  for (const Row& r : rows) {
    write_raw(r.blob);
    EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).error(), "Cannot read stored credential")
        << r.name;
  }
  ASSERT_TRUE(lib::delete_refresh_token(*store, id, kArgs).ok());
  PCREDENTIALW c = nullptr;
  EXPECT_FALSE(CredReadW(wide(target).c_str(), CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

  // Windows refuses blobs over 2,560 bytes; Wine stores them, so the store checks first.
  platform::Credential too_big;
  too_big.target_name = target;
  // One byte over the limit; the write is refused before anything is stored, as the read below
  // confirms.
  too_big.blob.assign(platform::kCredMaxBlobSize + 1, 0);
  EXPECT_EQ(store->write(too_big).error(), platform::kErrorInvalidParameter);
  EXPECT_EQ(store->read(target, platform::kCredTypeGeneric).error(), platform::kErrorNotFound);
}

// With "--smoke-test" the vault uses target + ".smoke"; the normal entry is neither read, written
// nor deleted.
TEST_F(CredentialManager, SmokeTestModeNeverTouchesTheNormalEntry) {
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, "normal").ok());
  const std::vector<std::string> smoke = {"pelm", "--smoke-test"};
  EXPECT_EQ(lib::read_refresh_token(*store, id, smoke).value(), "");
  ASSERT_TRUE(lib::store_refresh_token(*store, id, smoke, "smoke").ok());
  EXPECT_EQ(store->read(target + ".smoke", platform::kCredTypeGeneric)->blob,
            lib::utf16le_bytes("smoke", false));
  ASSERT_TRUE(lib::delete_refresh_token(*store, id, smoke).ok());
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "normal");
}

TEST_F(CredentialManager, ATokenStoredByOneProcessIsReadByAnother) {
  // A separate helper process writes the entry, and this process reads it through the vault.
  auto stored = windows_test::run_helper({"store-token", id, "from-helper"});
  ASSERT_EQ(stored.status, 0) << stored.out;
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "from-helper");

  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, "\xED\x95\x9C-from-test").ok());
  auto read = windows_test::run_helper({"read-token", id});
  ASSERT_EQ(read.status, 0) << read.out;
  // The helper prints the token alone, so the whole output must match it exactly.
  EXPECT_EQ(read.out, "\xED\x95\x9C-from-test");
}

}  // namespace
