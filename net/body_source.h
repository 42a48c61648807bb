// A response body read chunk by chunk: the one operation a download's part loop needs of a
// transport (an HTTP/1.1 response or an HTTP/3 request stream).
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace net {

struct BodyRead {
  enum class Kind {
    kChunk,   // `bytes` holds the next block of body bytes (never empty)
    kEnd,     // the body is complete
    kFailed,  // the transport failed or its read time-out passed; nothing more will come
  };
  Kind kind = Kind::kFailed;
  // The source's own bytes: valid until the next call of `next` or the source's end, so a chunk
  // is never copied on its way to the caller.
  std::string_view bytes;
};

// Owned by one download task and used on its executor only. `next` may be abandoned through
// asio's per-operation cancellation; after that the source reports kFailed on every later call.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> next() = 0;
  // The same, but a source that can may put the bytes straight into `space` (never more than
  // fits), sparing a copy: a chunk whose `bytes` start at space.data() is there. Any other chunk
  // is the source's own, as `next` gives it, whatever its size; so is every chunk of a source
  // that cannot.
  virtual boost::asio::awaitable<BodyRead> next_into(std::span<char> space) {
    (void)space;
    return next();
  }
};

}  // namespace net
