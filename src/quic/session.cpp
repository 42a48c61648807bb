// Opening and closing HTTP/3 sessions, and the record of the last failed connect.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/quic/addresses.h"
#include "src/quic/connection.h"
#include "src/quic/quic.h"
#include "src/quic/session_access.h"

namespace quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace detail {

namespace {

// Result of one connect run: a session only when some address reached the open phase, and
// cancelled set only when the wait stopped because the caller cancelled, which lets
// connect_with_timeout tell a timeout from a plain failure.
struct Attempt {
  std::optional<QuicSession> session;
  bool cancelled = false;  // the caller stopped waiting; nothing was finished
};

// One address: a fresh endpoint, the handshakes, HTTP/3. Absent on any failure.
asio::awaitable<std::optional<QuicSession>> try_address(const QuicRuntime& runtime,
                                                        const std::string& host,
                                                        const QuicClientConfig& config,
                                                        const udp::endpoint& address,
                                                        bool& cancelled) {
  // The session lives where the download runs, so its datagrams reach the part loops on one
  // thread.
  auto endpoint = Endpoint::open(co_await asio::this_coro::executor, address);
  // A failed endpoint or connection gives nullopt, and connect_attempt moves on to the next
  // address.
  if (!endpoint) co_return std::nullopt;
  auto connection = Connection::create(endpoint, config, host, address);
  if (!connection) co_return std::nullopt;
  // The handshake is started on the connection's strand; this coroutine only watches its phase
  // from outside.
  asio::post(connection->strand(), [connection] { connection->start(); });
  while (connection->phase() == Connection::Phase::kConnecting) {
    // A true result from wait_for is taken as cancellation, and the loop stops with the phase
    // possibly still connecting.
    if (co_await wait_for(connection->phase_event())) {
      cancelled = true;
      break;
    }
  }
  // Only the open phase yields a session; any other phase, or a cancel, falls through to the close
  // below.
  if (!cancelled && connection->phase() == Connection::Phase::kOpen) {
    co_return SessionAccess::make(std::move(connection), std::move(endpoint));
  }
  // Whatever state it reached, closing releases it; the endpoint goes with our references.
  asio::post(connection->strand(), [connection] { connection->close_by_owner(); });
  co_return std::nullopt;
}

// Parameters are taken by value so they stay in the coroutine frame across every suspension.
asio::awaitable<Attempt> connect_attempt(QuicRuntime runtime, std::string host,
                                         std::uint16_t port, QuicClientConfig config) {
  Attempt attempt;
  // With no resolver in the runtime, system_resolve is used.
  Resolver resolver = runtime.resolver ? runtime.resolver : Resolver(system_resolve);
  // An abandoned resolution keeps running on the blocking pool; its answer is dropped there.
  auto resolving = run_on<std::optional<std::vector<udp::endpoint>>>(
      runtime.blocking, [resolver = std::move(resolver), host, port] {
        return resolver(host, port);
      });
  auto resolved = co_await std::move(resolving);
  // An empty outer optional means no answer came back from the blocking pool; whether that counts
  // as a cancel is asked of this coroutine.
  if (!resolved) {
    attempt.cancelled = co_await is_cancelled();
    co_return attempt;
  }
  // The resolver itself failed: no session and not cancelled, which connect_with_timeout reports
  // as kNoSession.
  if (!*resolved) co_return attempt;
  // One address at a time; the endpoint of a failed address is gone before the next is made.
  for (const udp::endpoint& address : order_addresses(std::move(**resolved))) {
    // Checked before each address, so a cancel that arrives between two tries opens no further
    // endpoint.
    if (co_await is_cancelled()) {
      attempt.cancelled = true;
      co_return attempt;
    }
    // try_address sets attempt.cancelled through its reference when the phase wait is cancelled.
    attempt.session = co_await try_address(runtime, host, config, address, attempt.cancelled);
    if (attempt.session || attempt.cancelled) co_return attempt;
  }
  // Every address failed without a cancel.
  co_return attempt;
}

}  // namespace
}  // namespace detail

// An IP literal, bracketed or not, gives one endpoint without a lookup: "[::1]" with port 443
// becomes ::1 port 443. Other names go through getaddrinfo for UDP datagrams of either family.
std::optional<std::vector<udp::endpoint>> system_resolve(const std::string& host,
                                                         std::uint16_t port) {
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (!ec) return std::vector<udp::endpoint>{udp::endpoint(address, port)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return std::nullopt;
  }
  std::vector<udp::endpoint> endpoints;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 results that fit the endpoint's storage are copied; resize records the
    // real address length.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  // A lookup that yields no usable address is reported the same way as a failed lookup.
  if (endpoints.empty()) return std::nullopt;
  return endpoints;
}

// The current session is closed before taking over the other's, so its connection still gets
// close_by_owner; self-assignment changes nothing.
QuicSession& QuicSession::operator=(QuicSession&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

QuicSession::~QuicSession() { close(); }

// Calling it again, or on a moved-from session, only resets pointers that are already null.
void QuicSession::close() {
  if (connection_) {
    // The close and the driver's abort run on the session's strand; the posted job keeps the
    // connection alive until then.
    const detail::Strand strand = connection_->strand();
    asio::post(strand, [connection = std::move(connection_)] { connection->close_by_owner(); });
  }
  connection_.reset();
  endpoint_.reset();
}

// Failure and cancellation both end as nullopt; only the session of the attempt is kept.
asio::awaitable<std::optional<QuicSession>> connect_h3(QuicRuntime runtime, std::string host,
                                                       std::uint16_t port,
                                                       QuicClientConfig config) {
  detail::Attempt attempt = co_await detail::nothrow_on_cancel(detail::connect_attempt(
      std::move(runtime), std::move(host), port, std::move(config)));
  co_return std::move(attempt.session);
}

// The attempt and a deadline timer run as a parallel group waiting for one: when either completes
// the other is cancelled, so a firing timer ends the attempt with cancelled set, reported as
// kTimedOut.
asio::awaitable<TimedConnect> connect_with_timeout(QuicRuntime runtime,
                                                   std::chrono::steady_clock::duration timeout,
                                                   std::string host, std::uint16_t port,
                                                   QuicClientConfig config) {
  TimedConnect result;
  try {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor);
    deadline.expires_after(timeout);
    auto [order, error, attempt, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           detail::nothrow_on_cancel(detail::connect_attempt(
                               std::move(runtime), std::move(host), port, std::move(config))),
                           asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    // An exception escaping the spawned attempt arrives as error and counts as no session.
    if (error) {
      result.outcome = ConnectOutcome::kNoSession;
    } else if (attempt.session) {
      // Finished, even if the deadline passed meanwhile.
      result.outcome = ConnectOutcome::kSession;
      result.session = std::move(attempt.session);
    } else {
      result.outcome =
          attempt.cancelled ? ConnectOutcome::kTimedOut : ConnectOutcome::kNoSession;
    }
  } catch (const boost::system::system_error&) {
    result.outcome = ConnectOutcome::kTimedOut;  // cancelled before it could start
  }
  co_return result;
}

// Function-local statics give one process-wide slot, initially empty; the returned access holds
// the mutex lock for as long as it lives.
LastQuicFailureAccess lock_last_quic_failure() {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> value;
  return LastQuicFailureAccess(std::unique_lock(mutex), &value);
}

}  // namespace quic
