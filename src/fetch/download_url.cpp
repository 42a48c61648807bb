/*
 * Accepts a download link only in one exact serialised form on one of two allowed hosts, checking
 * in turn the parse, the round-trip, credentials, query and fragment, scheme and port, host, and
 * finally the path and its token.
 */
#include "src/fetch/download_url.h"

#include <algorithm>

#include "src/fetch/ids.h"

namespace fetch {

const std::array<std::string_view, 2> ALLOWED_DOWNLOAD_HOSTS = {PELM_MAKER_DOMAIN,
                                                                PELM_SERVER_HOST};

std::optional<base::Url> validate_download_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::nullopt;
  // Anything the parser would rewrite (case, default port, dot segments, escapes, blanks,
  // backslashes) is refused rather than silently normalised.
  if (url->href() != text) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;  // a bare "?" or "#" counts
  if (url->has_opaque_path() || !url->host) return std::nullopt;
  if (url->scheme != "https" || url->port) return std::nullopt;
  if (std::find(ALLOWED_DOWNLOAD_HOSTS.begin(), ALLOWED_DOWNLOAD_HOSTS.end(), *url->host) ==
      ALLOWED_DOWNLOAD_HOSTS.end()) {
    return std::nullopt;
  }
  static constexpr std::string_view kPrefix[] = {"pelm-api", "api", "v1", "storage", "download"};
  const auto& path = url->path;
  // Exactly six segments are required, the first five fixed and the last the token, so a longer or
  // shorter path fails here before the token is read.
  if (path.size() != 6 || !std::equal(std::begin(kPrefix), std::end(kPrefix), path.begin())) {
    return std::nullopt;
  }
  const std::string& token = path[5];
  // The length bounds count bytes, and the character test passes empty text, so the minimum of 16
  // is what turns away an empty token.
  if (token.size() < 16 || token.size() > 128 || has_invalid_id_char(token)) return std::nullopt;
  return url;
}

}  // namespace fetch
