// Building a GET request for HTTP/3 (pure; no I/O).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/quic/quic.h"

namespace quic::detail {

// The pseudo-header fields and header fields of one GET, in the order they are sent.
struct GetRequest {
  std::string scheme;
  std::string authority;
  std::string path;  // path and query; never empty
  std::string user_agent;
  std::optional<std::string> range;  // "bytes=first-last"
};

// Absent when `url` is not an absolute URL usable as a request target (scheme "://" authority,
// then an optional path; no user information, no fragment, only visible ASCII) or the user agent
// is not a valid header value.
std::optional<GetRequest> build_get_request(std::string_view url, std::string_view user_agent,
                                            std::optional<ByteRange> range);

}  // namespace quic::detail
