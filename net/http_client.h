// The HTTP/1.1 client over TLS that downloads and the updater share.
//
// One client is built once and shared by every caller: it holds the TLS context, the proxy
// settings read from the environment when it was built, and a small pool of idle connections
// per host and port. A request is a GET with Host and User-Agent and nothing more; redirects are
// never followed, so a 3xx comes back as the response. Time-outs are per operation: one for
// making the connection (resolution, TCP, proxy tunnel, TLS handshake) and one for every single
// read or write on it, started afresh each time; there is no total time-out.
//
// Threading: `get` and `Response::next` are coroutines that run on the executor of the
// coroutine awaiting them (a download's worker). The client may be used from many executors at
// once; a Response is used from one at a time. Both honour asio's per-operation
// cancellation (terminal), as a race with `operator||` delivers it: the operation ends promptly
// and closes the connection it held. The client may outlive the io_contexts it ran on: idle
// connections close when their io_context shuts down. A Response must not outlive its io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "net/body_source.h"

struct ssl_ctx_st;

namespace net {

// Why a request produced no response.
enum class Error {
  kUrl,        // the target is not an https URL with a host, port and path this client can send
  kResolve,    // the host (or the proxy's host) resolved to no address
  kConnect,    // no address took the connection, the proxy refused the tunnel, or the connection
               // closed or reset before a complete response head arrived
  kTls,        // the TLS handshake failed: an untrusted chain, a name mismatch, no common protocol
  kTimeout,    // the connect time-out passed while connecting, or the read time-out while
               // sending the request or waiting for the response head
  kProtocol,   // the response head is not valid HTTP/1.1 (or asks to switch protocols)
  kCancelled,  // the caller cancelled the operation
};

// A short English name for an error, for messages and logs of tests.
const char* to_string(Error error);

// Why a client could not be built.
enum class BuildError {
  kTlsContext,  // OpenSSL could not make the TLS context
  kTrustStore,  // the trusted roots could not be loaded
  kUserAgent,   // the user agent is empty or holds characters a header field cannot carry
  kProxy,       // https_proxy names a proxy this client cannot use (not http://, bad address)
};

// What a GET is sent to: an https origin and an origin-form request target.
struct Target {
  std::string host;                  // a DNS name in lower case, or an IP literal (no brackets)
  std::uint16_t port = 443;
  std::string path_and_query = "/";  // starts with '/', printable ASCII only
};

// Reads "https://host[:port][/path][?query][#fragment]" (the fragment is dropped). Refuses
// other schemes, user information, an empty host and bytes a request line cannot carry.
base::Result<Target, Error> parse_https_url(std::string_view url);

// Loads the roots that server certificates are checked against into the TLS context; false when
// they cannot be loaded.
using TrustStore = std::function<bool(ssl_ctx_st* context)>;

// A trust store of the certificates in one PEM file, in place of the system's roots.
TrustStore trust_pem_file(std::string path);

// Resolves a host and port to the addresses to try in order; an empty list is a failure. Called
// on the requesting strand (several strands may call it at once), so it must not block for long.
using Resolver =
    std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string_view host, std::uint16_t port)>;

struct ClientSettings {
  std::string user_agent;                                     // required
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);  // each read or write
  std::size_t max_idle_per_host = 4;                          // idle connections kept per host:port
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);  // an idle one older is closed
  std::size_t read_size = 64 * 1024;                          // most bytes handed out per chunk
  TrustStore trust_store = {};  // empty: the system's trust store
  Resolver resolver = {};       // empty: the system's resolver
};

// A response whose head has arrived. It owns its connection; the body is read through `next`.
// Once the body has been read completely the connection goes back to the client's pool when the
// response allows keep-alive; a response dropped earlier closes it. Do not move or destroy a
// Response while `next` runs.
class Response final : public BodySource {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response() override;

  unsigned status() const;
  // The body's exact length when the response states it (Content-Length without chunked coding);
  // absent for chunked and close-delimited bodies.
  std::optional<std::uint64_t> body_length() const;

  // The next block of body bytes: everything that has arrived, at most about `read_size`. kEnd
  // once the body is complete (and on every later call), kFailed on any error: the read
  // time-out, a reset, a close before the end, a malformed chunk, a TLS close without
  // close_notify on a close-delimited body, a cancellation. After kFailed, always kFailed. Bytes
  // that follow a complete response do not undo it; the connection is then not reused.
  boost::asio::awaitable<BodyRead> next() override;
  // A body of a stated length is decrypted straight into `space`; a chunked or close-delimited
  // one comes as `next` gives it.
  boost::asio::awaitable<BodyRead> next_into(std::span<char> space) override;

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  // Builds a client. Reads https_proxy / HTTPS_PROXY and no_proxy / NO_PROXY from the
  // environment now (lower case first; an empty value counts as unset).
  static base::Result<std::shared_ptr<HttpClient>, BuildError> build(ClientSettings settings);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends a GET and waits for the response head. Any status is a response.
  // (g++ 12 mishandles a braced Target temporary inside a co_await expression, freeing its
  // strings wrongly: build the Target in a local first.)
  boost::asio::awaitable<base::Result<Response, Error>> get(Target target) const;
  boost::asio::awaitable<base::Result<Response, Error>> get(std::string url) const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace net
