// Which links the download command accepts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/url.h"

namespace fetch {

// The maker's web domain (the only host fetched over HTTP/3), then the product's server host.
// Lower-case ASCII names without a port, from the build's deployment settings.
extern const std::array<std::string_view, 2> ALLOWED_DOWNLOAD_HOSTS;

// The parsed URL when the text is exactly
//   https://<allowed host>/pelm-api/api/v1/storage/download/<token>
// as the URL parser would serialise it (so nothing it would normalise), with no user name,
// password, port, query or fragment, and a token of 16 to 128 bytes of [A-Za-z0-9_-].
// Nothing otherwise. Pure; any thread.
std::optional<base::Url> validate_download_url(std::string_view text);

}  // namespace fetch
