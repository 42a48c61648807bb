/*
 * Checks a credential's fields against the limits a generic credential write enforces, counting
 * text lengths in UTF-16 units.
 */
#include "platform/credentials.h"

#include "base/utf8.h"

namespace platform {
namespace {

bool within(std::string_view text, std::size_t max_units) {
  // Text that is not valid UTF-8 fails whatever its length; a character outside the Basic
  // Multilingual Plane counts as two units.
  return base::is_valid_utf8(text) && base::utf8_to_utf16(text).size() <= max_units;
}

}  // namespace

base::Result<void, Win32Error> check_credential(const Credential& c) {
  bool ok = c.type == kCredTypeGeneric && !c.target_name.empty() &&
            within(c.target_name, kCredMaxGenericTargetLength) &&
            within(c.user_name, kCredMaxUserNameLength) &&
            within(c.target_alias, kCredMaxGenericTargetLength) &&
            within(c.comment, kCredMaxCommentLength) && c.persist >= kCredPersistSession &&
            c.persist <= kCredPersistEnterprise && c.blob.size() <= kCredMaxBlobSize;
  if (!ok) return base::unexpected(kErrorInvalidParameter);
  return {};
}

}  // namespace platform
