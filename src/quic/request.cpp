// HTTP/3 GET requests over an open session, and the response body as a net::BodySource.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/deadline.h"
#include "src/quic/connection.h"
#include "src/quic/quic.h"
#include "src/quic/request.h"
#include "src/quic/session_access.h"

namespace quic {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {

namespace {

// Flow-control credit is handed back once this much has been read (a sixteenth of the window).
constexpr std::uint64_t kCreditBatch = 1024 * 1024;

// The body of one response, read on the download's executor. Each read has its own deadline,
// kept by one timer for the whole body.
class H3BodySource final : public net::BodySource {
 public:
  H3BodySource(StreamHandle handle, std::chrono::steady_clock::duration read_timeout)
      : handle_(std::move(handle)), read_timeout_(read_timeout) {}
  ~H3BodySource() override {
    if (deadline_) deadline_->detach();
  }

  // A read needs no nothrow_on_cancel: its one wait yields a cancellation as a value.
  asio::awaitable<net::BodyRead> next() override { return read(); }

 private:
  asio::awaitable<net::BodyRead> read() {
    using Kind = net::BodyRead::Kind;
    if (failed_) co_return net::BodyRead{Kind::kFailed, {}};
    current_.clear();  // the chunk handed out last was the caller's until now
    // The bound starts with the read; the clock is read, and the timer made, only when the read
    // has to wait (nothing has happened since it started but looking at the stream).
    std::optional<std::chrono::steady_clock::time_point> until;
    StreamShared& shared = handle_.shared();
    for (;;) {
      {
        std::unique_lock lock(shared.mutex);
        if (!shared.blocks.empty()) {
          current_ = std::move(shared.blocks.front());
          shared.blocks.pop_front();
          shared.buffered -= current_.size();
          // Only now may the server send more in place of these bytes. Credit goes back in
          // batches, and in full once the body is complete: the connection's window is shared
          // with the other streams.
          shared.uncredited += current_.size();
          std::uint64_t credit = 0;
          if (shared.uncredited >= kCreditBatch || (shared.ended && shared.blocks.empty())) {
            credit = std::exchange(shared.uncredited, 0);
          }
          lock.unlock();
          if (credit > 0) handle_.consumed(credit);
          co_return net::BodyRead{Kind::kChunk, current_};
        }
        if (shared.ended) {
          const std::uint64_t credit = std::exchange(shared.uncredited, 0);
          lock.unlock();
          if (credit > 0) handle_.consumed(credit);
          co_return net::BodyRead{Kind::kEnd, {}};
        }
        if (shared.failed) break;
      }
      if (!deadline_) {
        // Apart from the co_await: g++ 12 miscompiles a lambda built in the same expression.
        const auto executor = co_await asio::this_coro::executor;
        std::function<void()> wake = [event = shared.event] { event->notify(); };
        deadline_ = net::Deadline::make(executor, std::move(wake));
      }
      if (!until) until = std::chrono::steady_clock::now() + read_timeout_;
      deadline_->start(*until);
      const auto woken = co_await wait_for(*shared.event);
      if (deadline_->stop() || woken) break;  // time-out, or abandoned
    }
    failed_ = true;
    co_return net::BodyRead{Kind::kFailed, {}};
  }

  StreamHandle handle_;
  std::chrono::steady_clock::duration read_timeout_;
  std::string current_;  // the bytes of the chunk handed out last
  std::shared_ptr<net::Deadline> deadline_;
  bool failed_ = false;  // sticky: after a failure, a time-out or an abandoned read
};

// Sends the head (which also finishes the request: it has no body) and waits for the response
// head. Absent on any failure or when abandoned; the stream is then dropped.
asio::awaitable<std::optional<StreamHandle>> h3_send_request(std::shared_ptr<Connection> sender,
                                                             GetRequest request) {
  auto opening = run_on<std::optional<StreamHandle>>(
      sender->strand(), [sender, request = std::move(request)]() -> std::optional<StreamHandle> {
        std::int64_t id = 0;
        auto shared = sender->submit(request, &id);
        if (!shared) return std::nullopt;
        return StreamHandle(sender, std::move(shared), id);
      });
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) co_return std::nullopt;
  std::optional<StreamHandle> stream = std::move(*opened);
  StreamShared& shared = stream->shared();
  for (;;) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.head) co_return stream;
      if (shared.failed || shared.ended) co_return std::nullopt;
    }
    if (co_await wait_for(*shared.event)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<H3Response>> get(std::shared_ptr<Connection> sender,
                                               std::optional<GetRequest> request,
                                               RequestSettings settings) {
  if (!request || !sender) co_return std::nullopt;
  // One deadline over sending the head, finishing and receiving the head.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(settings.request_timeout);
  auto outcome = co_await (h3_send_request(std::move(sender), std::move(*request)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return std::nullopt;
  std::optional<StreamHandle> stream = std::move(std::get<0>(outcome));
  if (!stream) co_return std::nullopt;

  H3Response response;
  {
    StreamShared& shared = stream->shared();
    std::lock_guard lock(shared.mutex);
    response.status = shared.status;
    if (shared.content_length) response.content_length = parse_content_length(*shared.content_length);
    if (shared.content_range) response.content_range = parse_content_range(*shared.content_range);
  }
  response.stream = std::make_unique<H3BodySource>(std::move(*stream), settings.read_timeout);
  co_return response;
}

}  // namespace
}  // namespace detail

asio::awaitable<std::optional<H3Response>> h3_get(const QuicSession& session,
                                                  std::string_view url,
                                                  std::string_view user_agent,
                                                  std::optional<ByteRange> range,
                                                  RequestSettings settings) {
  // Built and the sender duplicated now, so nothing refers to the caller's arguments later.
  return detail::nothrow_on_cancel(detail::get(detail::SessionAccess::sender(session),
                                               detail::build_get_request(url, user_agent, range),
                                               settings));
}

}  // namespace quic
