// The credential vault: the console's refresh token in the Credential Manager under one fixed
// generic credential (a separate one in smoke-test mode).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credentials.h"

namespace lib {

inline constexpr std::string_view kRefreshTokenUser = "refresh-token";
inline constexpr std::size_t kMaxTokenBytes = 200;

struct CredentialEntry {
  std::string service;      // the identifier, ".smoke" appended in smoke-test mode
  std::string user;         // "refresh-token"
  std::string target_name;  // user "." service
};

// `arguments` are the process's arguments, read afresh for every call (smoke-test mode is any
// argument equal to "--smoke-test"). Error: "OS credential vault unavailable".
base::Result<CredentialEntry, std::string> credential_entry(
    std::string_view identifier, std::span<const std::string> arguments);

// The stored token; the empty string when none is stored.
base::Result<std::string, std::string> read_refresh_token(platform::CredentialStore& store,
                                                          std::string_view identifier,
                                                          std::span<const std::string> arguments);
// 1 to 200 bytes, else "Invalid token" and the stored token stays.
base::Result<void, std::string> store_refresh_token(platform::CredentialStore& store,
                                                    std::string_view identifier,
                                                    std::span<const std::string> arguments,
                                                    std::string_view value);
// Removing a token that is not there succeeds.
base::Result<void, std::string> delete_refresh_token(platform::CredentialStore& store,
                                                     std::string_view identifier,
                                                     std::span<const std::string> arguments);

}  // namespace lib
