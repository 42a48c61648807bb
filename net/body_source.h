// A response body read chunk by chunk: the one operation a download's part loop needs of a
// transport (an HTTP/1.1 response or an HTTP/3 request stream).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace net {

struct BodyRead {
  enum class Kind {
    kChunk,   // `bytes` holds the next block of body bytes (never empty)
    kEnd,     // the body is complete
    kFailed,  // the transport failed or its read time-out passed; nothing more will come
  };
  Kind kind = Kind::kFailed;
  std::string bytes;
};

// Owned by one download task and used from its strand only. `next` may be abandoned through
// asio's per-operation cancellation (a race with `operator||`); after that the source reports
// kFailed on every later call.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> next() = 0;
};

}  // namespace net
