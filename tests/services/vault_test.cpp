/*
 * Tests the refresh-token vault in lib: read_refresh_token, store_refresh_token and
 * delete_refresh_token against a MemoryCredentialStore, keyed by the application id and the
 * program's arguments. A token is stored as a generic credential whose blob is UTF-16LE without a
 * terminator. Its target is "refresh-token." plus the id, with ".smoke" appended when one argument
 * is exactly "--smoke-test". Token length is checked in bytes before the store is called, and
 * store errors map to fixed texts. A missing credential reads as an empty string and deletes as
 * success.
 */
#include "src/lib/services/vault.h"

#include <gtest/gtest.h>

#include "platform/memory/credentials_memory.h"
#include "src/lib/services/utf16le.h"

namespace {

constexpr const char* kId = "art.zentrova.pelm";
constexpr const char* kTarget = "refresh-token.art.zentrova.pelm";
const std::vector<std::string> kNormal = {"zentrova-pelm.exe"};
const std::vector<std::string> kSmoke = {"zentrova-pelm.exe", "--smoke-test"};

struct Vault : ::testing::Test {
  platform::MemoryCredentialStore store;
  // The default arguments select the normal entry; passing kSmoke selects the smoke-test one.
  base::Result<std::string, std::string> read(const std::vector<std::string>& args = kNormal) {
    return lib::read_refresh_token(store, kId, args);
  }
  base::Result<void, std::string> write(std::string_view v,
                                        const std::vector<std::string>& args = kNormal) {
    return lib::store_refresh_token(store, kId, args, v);
  }
};

TEST_F(Vault, StoredTokenLiesInTheStoreAsSpecifiedAndReadsBack) {
  const std::string token = "eyJ\xED\x95\x9C\xF0\x9F\x98\x80";  // ASCII, a Korean letter, an emoji
  ASSERT_TRUE(write(token).ok());
  auto c = store.get(kTarget);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, platform::kCredTypeGeneric);
  EXPECT_EQ(c->target_name, kTarget);
  EXPECT_EQ(c->user_name, "refresh-token");
  EXPECT_EQ(c->target_alias, "");
  // Only a non-empty comment is required; its text is not fixed by this test.
  EXPECT_FALSE(c->comment.empty());
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->persist, platform::kCredPersistEnterprise);
  // e y J 한 and the surrogate pair of the emoji: six units, no terminator.
  EXPECT_EQ(c->blob, (std::vector<uint8_t>{'e', 0, 'y', 0, 'J', 0, 0x5C, 0xD5, 0x3D, 0xD8, 0x00,
                                           0xDE}));
  EXPECT_EQ(read().value(), token);
}

TEST_F(Vault, NothingStoredReadsAsEmptyString) {
  auto r = read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST_F(Vault, TokenLengthIsCountedInBytes) {
  ASSERT_TRUE(write("old").ok());
  const int calls = store.call_count();
  struct Row {
    const char* name;
    std::string value;
  } refused[] = {
      {"empty", ""},
      {"201 bytes", std::string(201, 'a')},
      {"70 Korean letters, 210 bytes", [] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xED\x95\x9C";
         return s;
       }()},
  };
  for (const Row& r : refused) {
    auto res = write(r.value);
    ASSERT_FALSE(res.ok()) << r.name;
    EXPECT_EQ(res.error(), "Invalid token") << r.name;
  }
  // The call count is unchanged, so the length check runs before any store call.
  EXPECT_EQ(store.call_count(), calls) << "a refused token never reaches the store";
  EXPECT_EQ(read().value(), "old");

  const std::string max(200, 'z');
  ASSERT_TRUE(write(max).ok());
  EXPECT_EQ(read().value(), max);
  // 200 ASCII bytes become 200 UTF-16 units of two bytes each.
  EXPECT_EQ(store.get(kTarget)->blob.size(), 400u);
}

// These blobs are put straight into the store. An odd byte count cannot be whole UTF-16 units, and
// a high surrogate with nothing after it cannot be converted; both fail the read with the same
// text.
TEST_F(Vault, BlobsThisProgramCannotHaveWrittenFailTheRead) {
  struct Row {
    const char* name;
    std::vector<uint8_t> blob;
  } rows[] = {
      {"odd length", {'a', 0, 'b'}},
      {"unpaired surrogate", {'a', 0, 0x00, 0xD8}},
  };
  for (const Row& r : rows) {
    platform::Credential c;
    c.target_name = kTarget;
    c.blob = r.blob;
    store.put(c);
    auto res = read();
    ASSERT_FALSE(res.ok()) << r.name;
    EXPECT_EQ(res.error(), "Cannot read stored credential") << r.name;
  }
}

TEST_F(Vault, StoreFailuresAnswerFixedTexts) {
  ASSERT_TRUE(write("kept").ok());
  store.read_error = platform::kErrorNoSuchLogonSession;
  EXPECT_EQ(read().error(), "Cannot read stored credential");
  store.read_error.reset();

  store.write_error = platform::kErrorAccessDenied;
  EXPECT_EQ(write("new").error(), "Cannot store credential");
  store.write_error.reset();
  EXPECT_EQ(read().value(), "kept") << "a failed write leaves the old token";

  store.remove_error = platform::kErrorAccessDenied;
  EXPECT_EQ(lib::delete_refresh_token(store, kId, kNormal).error(), "Cannot remove credential");
  // kErrorNotFound on removal counts as success, since the entry is already absent.
  store.remove_error = platform::kErrorNotFound;
  EXPECT_TRUE(lib::delete_refresh_token(store, kId, kNormal).ok());
}

TEST_F(Vault, DeleteRemovesAndDeletingNothingSucceeds) {
  EXPECT_TRUE(lib::delete_refresh_token(store, kId, kNormal).ok());
  ASSERT_TRUE(write("t").ok());
  ASSERT_TRUE(lib::delete_refresh_token(store, kId, kNormal).ok());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(read().value(), "");
}

TEST_F(Vault, SmokeTestModeUsesItsOwnEntryOnEveryCall) {
  ASSERT_TRUE(write("normal").ok());
  // The smoke entry is separate, so it reads empty while the normal entry holds a token.
  EXPECT_EQ(read(kSmoke).value(), "");
  ASSERT_TRUE(write("smoke", kSmoke).ok());
  EXPECT_EQ(store.get("refresh-token.art.zentrova.pelm.smoke")->user_name, "refresh-token");
  EXPECT_EQ(read(kSmoke).value(), "smoke");
  ASSERT_TRUE(lib::delete_refresh_token(store, kId, kSmoke).ok());
  EXPECT_EQ(read().value(), "normal") << "the normal entry is never touched";
  // utf16le_bytes with false adds no terminator, matching how the blob was written.
  EXPECT_EQ(store.get(kTarget)->blob, lib::utf16le_bytes("normal", false));
  // Only the whole argument selects the mode.
  for (const char* arg : {"--smoke-test=1", "--SMOKE-TEST", " --smoke-test"}) {
    // Any other spelling, case or leading blank leaves the normal target in place.
    auto e = lib::credential_entry(kId, std::vector<std::string>{"exe", arg});
    EXPECT_EQ(e->target_name, kTarget) << arg;
  }
}

}  // namespace
