/*
 * Keeps one refresh token per identifier as a generic credential in the Windows Credential
 * Manager. Every operation first derives the entry through credential_entry, with ".smoke"
 * appended to the identifier when the arguments contain --smoke-test, so test runs never touch the
 * regular token. Store failures become fixed English messages. A missing entry counts as an empty
 * token on read and as success on delete. The token is held as UTF-16LE without a terminator and
 * read back through the same conversion.
 */
#include "src/lib/services/vault.h"

#include <algorithm>

#include "base/utf8.h"
#include "src/lib/services/utf16le.h"

namespace lib {
namespace {

constexpr std::string_view kUnavailable = "OS credential vault unavailable";
constexpr std::string_view kComment = "Zentrova Pelm sign-in";

// Only an exact argument counts: "--smoke-test=1" does not switch the mode on.
bool smoke_test_mode(std::span<const std::string> arguments) {
  return std::find(arguments.begin(), arguments.end(), "--smoke-test") != arguments.end();
}

// What the program needs of a credential-store client: one entry, whose secret it reads as
// text, replaces or deletes. Outcomes are success, no such entry, or any other failure.
enum class Outcome { Ok, NoEntry, Failed };

// Only the platform's not-found error maps to NoEntry; any other code is a failure.
Outcome outcome_of(platform::Win32Error e) {
  return e == platform::kErrorNotFound ? Outcome::NoEntry : Outcome::Failed;
}

}  // namespace

base::Result<CredentialEntry, std::string> credential_entry(
    std::string_view identifier, std::span<const std::string> arguments) {
  CredentialEntry entry;
  entry.service = std::string(identifier);
  if (smoke_test_mode(arguments)) entry.service += ".smoke";
  entry.user = std::string(kRefreshTokenUser);
  // For identifier "app" with --smoke-test, the target name is "refresh-token.app.smoke". Its
  // length is checked below in UTF-16 units, not in bytes.
  entry.target_name = entry.user + "." + entry.service;
  // An entry the Credential Manager could not hold is no entry at all.
  if (identifier.empty() || !base::is_valid_utf8(entry.target_name) ||
      base::utf8_to_utf16(entry.target_name).size() > platform::kCredMaxGenericTargetLength)
    return base::unexpected(std::string(kUnavailable));
  return entry;
}

base::Result<std::string, std::string> read_refresh_token(platform::CredentialStore& store,
                                                          std::string_view identifier,
                                                          std::span<const std::string> arguments) {
  auto entry = credential_entry(identifier, arguments);
  if (!entry) return base::unexpected(entry.error());
  auto credential = store.read(entry->target_name, platform::kCredTypeGeneric);
  if (!credential) {
    // A missing entry answers the empty string, the same as "no token stored".
    if (outcome_of(credential.error()) == Outcome::NoEntry) return std::string();
    return base::unexpected(std::string("Cannot read stored credential"));
  }
  // A blob of odd length or with an unpaired surrogate is not a token this program wrote.
  auto token = utf8_from_utf16le(credential->blob);
  if (!token) return base::unexpected(std::string("Cannot read stored credential"));
  return std::move(*token);
}

base::Result<void, std::string> store_refresh_token(platform::CredentialStore& store,
                                                    std::string_view identifier,
                                                    std::span<const std::string> arguments,
                                                    std::string_view value) {
  // The size is the UTF-8 byte length, checked before anything touches the store, so a refused
  // value leaves the stored token as it was.
  if (value.empty() || value.size() > kMaxTokenBytes)
    return base::unexpected(std::string("Invalid token"));
  auto entry = credential_entry(identifier, arguments);
  if (!entry) return base::unexpected(entry.error());
  platform::Credential credential;
  credential.type = platform::kCredTypeGeneric;
  // The entry is written under the same target name and type that read and delete use.
  credential.target_name = entry->target_name;
  credential.user_name = entry->user;
  credential.target_alias = "";
  credential.comment = std::string(kComment);
  credential.flags = 0;
  credential.persist = platform::kCredPersistEnterprise;
  // There is no terminator, so reading gives back exactly the stored text with no trailing NUL.
  credential.blob = utf16le_bytes(value, /*terminated=*/false);
  if (!store.write(credential)) return base::unexpected(std::string("Cannot store credential"));
  return {};
}

base::Result<void, std::string> delete_refresh_token(platform::CredentialStore& store,
                                                     std::string_view identifier,
                                                     std::span<const std::string> arguments) {
  auto entry = credential_entry(identifier, arguments);
  if (!entry) return base::unexpected(entry.error());
  auto removed = store.remove(entry->target_name, platform::kCredTypeGeneric);
  // A missing entry is not an error here; only other failures are.
  if (!removed && outcome_of(removed.error()) == Outcome::Failed)
    return base::unexpected(std::string("Cannot remove credential"));
  return {};
}

}  // namespace lib
