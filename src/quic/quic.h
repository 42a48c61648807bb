// HTTP/3 client for the downloads: the process-wide client configuration, sessions to a host over
// QUIC v1 with TLS 1.3, GET requests with an optional byte range, and the response body as a
// net::BodySource.
//
// Threads: every awaitable here may be called from any strand of the caller's runtime and may be
// abandoned through asio's per-operation cancellation (a race with `operator||`); an abandoned
// operation completes promptly and releases what it holds. All QUIC and HTTP/3 state of a session
// lives on the session's own strand over the executor that connected it (a download's worker);
// callers never touch it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/body_source.h"

namespace quic {

namespace detail {
struct ConfigState;
struct SessionAccess;
class Connection;
class Endpoint;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Configuration

// Where server certificates are checked against. The product uses the system's roots.
struct TrustStore {
  // PEM file of the trusted roots; empty means the system's trust store.
  std::string ca_file;
};

struct QuicConfigOptions {
  TrustStore trust;
};

// The client configuration: TLS 1.3 only (AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; x25519,
// secp256r1, secp384r1), the trust store with the host-name check, ALPN "h3", no 0-RTT, QUIC v1,
// idle time-out 30 s, keep-alive 10 s, 16 MiB stream and connection receive windows. Copies are
// cheap and share the immutable parts, the TLS session cache and the address-validation token
// store. Thread-safe.
class QuicClientConfig {
 public:
  // True when both copies come from the same build (they share the caches).
  bool same_build(const QuicClientConfig& other) const { return state_ == other.state_; }

 private:
  friend std::optional<QuicClientConfig> build_quic_client_config(const QuicConfigOptions&);
  friend class detail::Connection;
  explicit QuicClientConfig(std::shared_ptr<const detail::ConfigState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<const detail::ConfigState> state_;
};

// Builds a configuration; absent when the TLS library refuses TLS 1.3 only or lacks the
// TLS_AES_128_GCM_SHA256 suite that protects QUIC Initial packets. No report, no log.
std::optional<QuicClientConfig> build_quic_client_config(const QuicConfigOptions& options = {});

// The process's configuration: the first call builds it with the product's options (system
// trust); callers that arrive during that build wait for it; the outcome, absent included, is
// final for the process. Later calls take no lock.
std::optional<QuicClientConfig> quic_client_config();

// ---------------------------------------------------------------------------------------------
// Runtime and seams

// Resolves (host, port) to socket addresses in the resolver's order; absent on any failure.
// Runs on the blocking pool, so it may block.
using Resolver = std::function<std::optional<std::vector<boost::asio::ip::udp::endpoint>>(
    const std::string& host, std::uint16_t port)>;

// The operating system's resolver; an IPv4 or IPv6 literal (brackets allowed) is used directly.
std::optional<std::vector<boost::asio::ip::udp::endpoint>> system_resolve(const std::string& host,
                                                                          std::uint16_t port);

// What a connect needs of the application's runtime. The executors must stay valid while
// sessions made with them, or responses read over them, exist.
struct QuicRuntime {
  // Not an aggregate on purpose: g++ 12 miscompiles aggregate temporaries inside a co_await
  // operand, and callers naturally write connect_h3(QuicRuntime(...), ...) there.
  explicit QuicRuntime(boost::asio::any_io_executor blocking_executor,
                       Resolver resolve = system_resolve)
      : blocking(std::move(blocking_executor)), resolver(std::move(resolve)) {}

  boost::asio::any_io_executor blocking;  // name resolution runs here
  Resolver resolver;                      // empty: system_resolve
};

// ---------------------------------------------------------------------------------------------
// Sessions

// One open HTTP/3 session of one download. Move-only. Dropping it closes the QUIC connection with
// application error code 0 and an empty reason and stops its driver task, then releases the
// connection (which carries the request sender that every request duplicates) and last the
// endpoint with its UDP socket. Requests still waiting on it fail.
class QuicSession {
 public:
  QuicSession(QuicSession&& other) noexcept = default;
  QuicSession& operator=(QuicSession&& other) noexcept;
  ~QuicSession();

 private:
  friend struct detail::SessionAccess;
  QuicSession(std::shared_ptr<detail::Connection> connection,
              std::shared_ptr<detail::Endpoint> endpoint)
      : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}
  void close();

  // Declaration order is the release order after the close.
  std::shared_ptr<detail::Connection> connection_;  // request sender, connection, driver handle
  std::shared_ptr<detail::Endpoint> endpoint_;      // owns the UDP socket
};

// Resolves the host on the blocking pool, orders the addresses (IPv4 before IPv6, stable; adjacent
// duplicates removed) and tries them one at a time, each from a fresh endpoint bound to its
// family's unspecified address, until a QUIC connection with HTTP/3 on top is up. `host` is also
// the TLS server name. Absent on any failure.
boost::asio::awaitable<std::optional<QuicSession>> connect_h3(QuicRuntime runtime,
                                                              std::string host,
                                                              std::uint16_t port,
                                                              QuicClientConfig config);

enum class ConnectOutcome {
  kSession,    // `session` holds the session
  kNoSession,  // the connect ended without one
  kTimedOut,   // the deadline passed first; everything the connect had opened is released
};

struct TimedConnect {
  ConnectOutcome outcome = ConnectOutcome::kNoSession;
  std::optional<QuicSession> session;
};

// connect_h3 under one deadline over the resolution and every address. A connect that has
// finished wins over a deadline that passed meanwhile.
boost::asio::awaitable<TimedConnect> connect_with_timeout(QuicRuntime runtime,
                                                          std::chrono::steady_clock::duration timeout,
                                                          std::string host, std::uint16_t port,
                                                          QuicClientConfig config);

// ---------------------------------------------------------------------------------------------
// The time of the last failed HTTP/3 connect, process-wide, on the monotonic clock; empty at each
// launch. Hold the access only to read or write the value, never across a wait.
class LastQuicFailureAccess {
 public:
  std::optional<std::chrono::steady_clock::time_point>& value() { return *value_; }

 private:
  friend LastQuicFailureAccess lock_last_quic_failure();
  LastQuicFailureAccess(std::unique_lock<std::mutex> lock,
                        std::optional<std::chrono::steady_clock::time_point>* value)
      : lock_(std::move(lock)), value_(value) {}
  std::unique_lock<std::mutex> lock_;
  std::optional<std::chrono::steady_clock::time_point>* value_;
};

LastQuicFailureAccess lock_last_quic_failure();

// ---------------------------------------------------------------------------------------------
// Requests

// Both positions inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// Time constants of a request; the defaults are the product's.
struct RequestSettings {
  // From the start of the request until the response head has arrived.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
  // Bound on each single read of the body.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
};

struct H3Response {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<ContentRange> content_range;
  // The request stream with its body unread; next() yields kChunk / kEnd / kFailed and bounds
  // each read by `read_timeout`. Dropping it abandons the request. Use it from one strand.
  std::unique_ptr<net::BodySource> stream;
};

// A GET of `url` with "user-agent" and, when `range` is given, "range: bytes=first-last". Waits
// within `request_timeout` for the response head; any status is a success. Absent when the
// request cannot be built, the stream cannot be opened, the stream ends or fails before a head,
// the deadline passes, or the session closes.
boost::asio::awaitable<std::optional<H3Response>> h3_get(const QuicSession& session,
                                                         std::string_view url,
                                                         std::string_view user_agent,
                                                         std::optional<ByteRange> range,
                                                         RequestSettings settings = {});

// ---------------------------------------------------------------------------------------------
// Header rules, exposed for tests and fuzzing.

// Absent unless the whole value is one unsigned number: optional "+", decimal digits, at most
// 2^64 - 1; bytes outside 0x20..0x7E and tab make it absent. The responses of h3_get only ever
// bring it what nghttp3 let through, digits in 63 bits: the library refuses the rest as malformed
// HTTP/3, and the request then fails.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Accepts only "bytes " first "-" last "/" total with three unsigned numbers; no further checks.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace quic
