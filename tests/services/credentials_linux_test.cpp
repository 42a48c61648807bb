// Against the Secret Service of the session bus (scripts/test-session.sh unlocks a keyring).
#include "platform/credentials.h"

#include <gtest/gtest.h>

#include "src/lib/services/utf16le.h"
#include "src/lib/services/vault.h"
#include "tests/services/run_process.h"

namespace {

// Arguments without --smoke-test, so the functions use the normal entry.
const std::vector<std::string> kArgs = {"pelm"};

struct SecretService : ::testing::Test {
  // Each test its own identifier, so parallel runs never share an entry.
  std::string id = services_test::unique_name(
      std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<platform::CredentialStore> store = platform::make_credential_store();
  // Removes both the normal and the smoke entry and ignores the results, so a test that failed
  // midway leaves nothing in the keyring.
  ~SecretService() override {
    (void)lib::delete_refresh_token(*store, id, kArgs);
    (void)store->remove("refresh-token." + id + ".smoke", platform::kCredTypeGeneric);
  }
};

TEST_F(SecretService, ReadGivesBackEveryFieldThatWasWritten) {
  // The token is stored under "refresh-token." plus the id, as a generic credential.
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, "tok\xED\x95\x9C").ok());
  auto c = store->read("refresh-token." + id, platform::kCredTypeGeneric);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->type, platform::kCredTypeGeneric);
  EXPECT_EQ(c->target_name, "refresh-token." + id);
  EXPECT_EQ(c->user_name, "refresh-token");
  EXPECT_EQ(c->target_alias, "");
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->persist, platform::kCredPersistEnterprise);
  // The secret is kept as UTF-16LE bytes without a terminating NUL.
  EXPECT_EQ(c->blob, lib::utf16le_bytes("tok\xED\x95\x9C", false));
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "tok\xED\x95\x9C");
}

TEST_F(SecretService, ATokenStoredByOneProcessIsReadByAnother) {
  // A separate helper process writes the entry, and a second one reads it, so the data must go
  // through the Secret Service rather than any in-process state.
  auto stored = services_test::run_process({SERVICES_HELPER, "store-token", id, "from-helper"});
  ASSERT_EQ(stored.status, 0) << stored.out;
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "from-helper");

  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, std::string(200, 'x')).ok());
  auto read = services_test::run_process({SERVICES_HELPER, "read-token", id});
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, std::string(200, 'x'));
}

TEST_F(SecretService, ReplacingKeepsOneCredentialEvenWhenOtherFieldsChange) {
  platform::Credential c;
  c.target_name = "refresh-token." + id;
  c.user_name = "refresh-token";
  c.comment = "an older writer";
  c.persist = platform::kCredPersistLocalMachine;
  c.blob = lib::utf16le_bytes("old", false);
  ASSERT_TRUE(store->write(c).ok());
  // The earlier item has another persistence and comment; storing a token must still replace it.
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, "new").ok());
  auto read = store->read(c.target_name, platform::kCredTypeGeneric);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->persist, platform::kCredPersistEnterprise);
  EXPECT_EQ(read->blob, lib::utf16le_bytes("new", false));
  ASSERT_TRUE(store->remove(c.target_name, platform::kCredTypeGeneric).ok());
  // After a single remove nothing is left, which shows that only one item existed.
  EXPECT_EQ(store->read(c.target_name, platform::kCredTypeGeneric).error(), platform::kErrorNotFound)
      << "the older item is gone too";
}

TEST_F(SecretService, MissingEntriesAndForeignBlobs) {
  // A missing entry reads as an empty token, not an error.
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "");
  EXPECT_TRUE(lib::delete_refresh_token(*store, id, kArgs).ok()) << "deleting nothing succeeds";
  // The raw store reports a missing entry as not found, while delete_refresh_token treats it as
  // success.
  EXPECT_EQ(store->remove("refresh-token." + id, platform::kCredTypeGeneric).error(),
            platform::kErrorNotFound);

  platform::Credential odd;
  odd.target_name = "refresh-token." + id;
  // Three bytes are not a whole number of UTF-16 units, so the token cannot be read.
  odd.blob = {'a', 0, 'b'};
  ASSERT_TRUE(store->write(odd).ok());
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).error(), "Cannot read stored credential");

  platform::Credential too_big = odd;
  too_big.blob.assign(platform::kCredMaxBlobSize + 1, 0);
  // write rejects a blob one byte over the maximum as an invalid parameter.
  EXPECT_EQ(store->write(too_big).error(), platform::kErrorInvalidParameter);
}

TEST_F(SecretService, SmokeTestModeNeverTouchesTheNormalEntry) {
  ASSERT_TRUE(lib::store_refresh_token(*store, id, kArgs, "normal").ok());
  const std::vector<std::string> smoke = {"pelm", "--smoke-test"};
  // With --smoke-test the smoke entry is used, which is empty even though a normal token exists.
  EXPECT_EQ(lib::read_refresh_token(*store, id, smoke).value(), "");
  ASSERT_TRUE(lib::store_refresh_token(*store, id, smoke, "smoke").ok());
  ASSERT_TRUE(lib::delete_refresh_token(*store, id, smoke).ok());
  // Storing and deleting the smoke token left the normal entry as it was.
  EXPECT_EQ(lib::read_refresh_token(*store, id, kArgs).value(), "normal");
}

}  // namespace
