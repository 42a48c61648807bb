// Generic credentials of the current user, shaped like CredReadW, CredWriteW and CredDeleteW.
// A read gives back every field that the write stored. Failures are Win32 errors; a missing
// credential is ERROR_NOT_FOUND.
//
// Thread: calls may block briefly; make them from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

inline constexpr uint32_t kCredTypeGeneric = 1;           // CRED_TYPE_GENERIC
inline constexpr uint32_t kCredPersistSession = 1;        // CRED_PERSIST_SESSION
inline constexpr uint32_t kCredPersistLocalMachine = 2;   // CRED_PERSIST_LOCAL_MACHINE
inline constexpr uint32_t kCredPersistEnterprise = 3;     // CRED_PERSIST_ENTERPRISE
inline constexpr std::size_t kCredMaxBlobSize = 5 * 512;  // CRED_MAX_CREDENTIAL_BLOB_SIZE
inline constexpr std::size_t kCredMaxGenericTargetLength = 32767;
inline constexpr std::size_t kCredMaxUserNameLength = 513;
inline constexpr std::size_t kCredMaxCommentLength = 256;

// CREDENTIALW without attributes. Texts are UTF-8 here; their limits count UTF-16 units.
struct Credential {
  uint32_t type = kCredTypeGeneric;
  std::string target_name;
  std::string user_name;
  std::string target_alias;
  std::string comment;
  uint32_t flags = 0;
  uint32_t persist = kCredPersistLocalMachine;
  std::vector<uint8_t> blob;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// The checks CredWriteW makes before it stores anything: ERROR_INVALID_PARAMETER for a type
// other than CRED_TYPE_GENERIC (the only one this program uses), an empty target, a text over
// its limit, an unknown persist value or a blob over 2,560 bytes.
base::Result<void, Win32Error> check_credential(const Credential& credential);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual base::Result<Credential, Win32Error> read(std::string_view target_name,
                                                    uint32_t type) = 0;
  // Replaces a credential of the same target name and type.
  virtual base::Result<void, Win32Error> write(const Credential& credential) = 0;
  virtual base::Result<void, Win32Error> remove(std::string_view target_name, uint32_t type) = 0;
};

// The current user's store of this system: the Secret Service (a login keyring) here, every
// field kept as an attribute and the blob as the secret.
std::unique_ptr<CredentialStore> make_credential_store();

}  // namespace platform
