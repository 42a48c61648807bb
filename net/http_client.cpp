#include "net/http_client.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/connection.h"
#include "net/proxy.h"
#include "net/response_parser.h"
#include "net/target.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TlsContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;

struct HttpClient::State {
  State(ClientSettings s, TlsContext t, ProxyConfig p)
      : settings(std::move(s)),
        tls(std::move(t)),
        proxy(std::move(p)),
        pool(std::make_shared<ConnectionPool>(settings.max_idle_per_host, settings.idle_timeout)) {}

  ClientSettings settings;
  TlsContext tls;
  ProxyConfig proxy;
  std::shared_ptr<ConnectionPool> pool;
};

using State = HttpClient::State;

struct Response::Impl {
  enum class Phase { kBody, kEnded, kFailed };

  Impl(std::shared_ptr<State> c, std::unique_ptr<Connection> conn)
      : client(std::move(c)), connection(std::move(conn)), parser(std::make_unique<ResponseParser>(pending)) {}

  // Drops the connection: nothing more can be read from it.
  void fail() {
    phase = Phase::kFailed;
    pending.clear();
    handed = 0;
    connection.reset();
  }

  // The whole message has arrived. The connection is kept for the next request only when
  // nothing at all follows it: bytes beyond the response would be taken for the next answer.
  void finish(bool closed_by_server) {
    phase = Phase::kEnded;
    connection->deadline->rest();
    const bool clean = connection->buffer.size() == 0 && SSL_has_pending(connection->ssl) == 0;
    if (clean && parser->keep_alive() && !closed_by_server) {
      client->pool->put(std::move(connection));
    } else {
      connection.reset();
    }
  }

  std::shared_ptr<State> client;
  std::unique_ptr<Connection> connection;
  std::string pending;  // body bytes the parser produced and not yet handed out
  std::unique_ptr<ResponseParser> parser;
  unsigned status = 0;
  std::optional<std::uint64_t> body_length;
  Phase phase = Phase::kBody;
  bool broken = false;  // the body failed to parse after `pending`; fail once that is handed out
  // A body of a stated length is read past the parser: `remaining` bytes are still to come, and
  // the last chunk handed out is the first `handed` bytes of the connection's buffer.
  bool direct = false;
  std::uint64_t remaining = 0;
  std::size_t handed = 0;
};

namespace {

using GetResult = base::Result<Response, Error>;

// Unparsed input beyond this is a peer that never finishes a line (a chunk header, say).
constexpr std::size_t kMaxUnparsed = 64 * 1024;
// TLS reads from the socket into a buffer this large.
constexpr std::size_t kTlsReadAhead = 128 * 1024;

bool is_error(const error_code& ec, const error_code& expected) { return ec && ec == expected; }

// OpenSSL 3 activates its default provider on first use unless a configuration loaded others;
// then downloads would find no ciphers, so load it explicitly. A failure leaves the build to
// report what is missing.
void ensure_default_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OSSL_PROVIDER_available(nullptr, "default") == 1) return;
    static OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "default");  // kept for the process
    (void)provider;
  });
}

bool header_safe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

bool valid_target(const Target& target) {
  if (target.port == 0 || target.host.empty()) return false;
  if (!target.path_and_query.starts_with('/')) return false;
  if (!std::all_of(target.path_and_query.begin(), target.path_and_query.end(),
                   [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x7F; })) {
    return false;
  }
  if (is_ip_literal(target.host)) return true;
  auto parsed = split_authority(target.host, 443);
  return parsed && parsed->host == target.host;
}

std::string request_text(const Target& target, const std::string& user_agent) {
  std::string text;
  text.reserve(64 + target.path_and_query.size() + target.host.size() + user_agent.size());
  text.append("GET ").append(target.path_and_query).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(authority_text(target.host, target.port, 443)).append("\r\n");
  text.append("User-Agent: ").append(user_agent).append("\r\n\r\n");
  return text;
}

// More of a head or of a body the parser reads, within one read time-out.
asio::awaitable<Timed> read_more(const State& state, Connection& connection) {
  if (connection.buffer.size() >= kMaxUnparsed) {
    Timed full;
    full.ec = boost::beast::http::error::buffer_overflow;
    co_return full;
  }
  co_return co_await tls_read(connection, state.settings.read_size, Clock::now() + state.settings.read_timeout);
}

base::Unexpected<Error> failure_of(const Timed& t, Error otherwise) {
  if (t.cancelled) return base::unexpected(Error::kCancelled);
  if (t.timed_out) return base::unexpected(Error::kTimeout);
  return base::unexpected(otherwise);
}

asio::awaitable<base::Result<std::vector<tcp::endpoint>, Error>> resolve(const State& state,
                                                                        const std::string& host,
                                                                        std::uint16_t port,
                                                                        Clock::time_point deadline) {
  if (state.settings.resolver) {
    auto endpoints = state.settings.resolver(host, port);
    if (endpoints.empty()) co_return base::unexpected(Error::kResolve);
    co_return endpoints;
  }
  if (is_ip_literal(host)) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address(host), port)};
  }

  // The system resolver runs getaddrinfo on a thread of its own and cannot be interrupted. The
  // lookup therefore owns itself until its handler runs, and this coroutine only waits for its
  // message, so a deadline or a cancellation ends the wait at once.
  using Done = asio::experimental::channel<void(error_code, tcp::resolver::results_type)>;
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex, 1) {}
    tcp::resolver resolver;
    Done done;
  };
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->resolver.async_resolve(host, std::to_string(port),
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->done.try_send(ec, std::move(results));
                                 });
  asio::steady_timer timer(executor, deadline);
  auto [order, ec, results, timer_ec] =
      co_await asio::experimental::make_parallel_group(lookup->done.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (order[0] == 1) lookup->resolver.cancel();  // spares getaddrinfo if it has not started
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    co_return base::unexpected(Error::kCancelled);
  }
  if (order[0] == 1 && !timer_ec) co_return base::unexpected(Error::kTimeout);
  if (ec || results.empty()) co_return base::unexpected(Error::kResolve);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Opens a tunnel to the target through an HTTP proxy on a connected socket.
asio::awaitable<base::Result<void, Error>> open_tunnel(const State& state, Connection& connection,
                                                       const Target& target,
                                                       const ProxyServer& proxy,
                                                       Clock::time_point deadline) {
  std::string authority = authority_text(target.host, target.port, 0);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  request += "User-Agent: " + state.settings.user_agent + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";

  auto sent = co_await tcp_write(connection, request, deadline);
  if (!sent.ok()) co_return failure_of(sent, Error::kConnect);

  std::string ignored_body;
  ResponseParser parser(ignored_body);
  parser.skip(true);  // a CONNECT answer has no body; what follows it belongs to the tunnel
  while (!parser.is_header_done()) {
    if (parser.feed_head(connection.buffer)) co_return base::unexpected(Error::kProtocol);
    if (parser.is_header_done()) break;
    if (connection.buffer.size() >= kMaxUnparsed) co_return base::unexpected(Error::kProtocol);
    auto got = co_await tcp_read(connection, state.settings.read_size, deadline);
    if (!got.ok()) co_return failure_of(got, Error::kConnect);
  }
  if (parser.status() / 100 != 2) co_return base::unexpected(Error::kConnect);
  // The server speaks first only after our ClientHello, so anything here is not from it.
  if (connection.buffer.size() != 0) co_return base::unexpected(Error::kProtocol);
  co_return base::Result<void, Error>();
}

// Makes the connection's TLS session on its socket, checking the certificate against `host`.
bool configure_tls(const State& state, Connection& connection, const std::string& host) {
  connection.ssl = SSL_new(state.tls.get());
  SSL* ssl = connection.ssl;
  if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(connection.socket.native_handle())) != 1) return false;
  SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    // No SNI for addresses (RFC 6066); the certificate must name the address itself.
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// Resolution, TCP connect (each address in turn), the proxy tunnel and the TLS handshake, all
// within one connect time-out.
asio::awaitable<base::Result<std::unique_ptr<Connection>, Error>> connect(const std::shared_ptr<State>& state,
                                                                          const Target& target) {
  const auto deadline = Clock::now() + state->settings.connect_timeout;
  const ProxyServer* proxy = state->proxy.proxy_for(target.host);
  const std::string& hop_host = proxy ? proxy->host : target.host;
  const std::uint16_t hop_port = proxy ? proxy->port : target.port;

  auto endpoints = co_await resolve(*state, hop_host, hop_port, deadline);
  if (!endpoints) co_return base::unexpected(endpoints.error());

  auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor, state->tls.get());
  auto& socket = connection->socket;
  bool connected = false;
  for (const auto& endpoint : *endpoints) {
    auto attempt = co_await tcp_connect(*connection, endpoint, deadline);
    if (attempt.cancelled) co_return base::unexpected(Error::kCancelled);
    if (attempt.timed_out) co_return base::unexpected(Error::kTimeout);
    if (!attempt.ec) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return base::unexpected(Error::kConnect);
  error_code ignored;  // Nagle only delays the small request; failing to turn it off is harmless
  socket.set_option(tcp::no_delay(true), ignored);

  if (proxy) {
    auto tunnel = co_await open_tunnel(*state, *connection, target, *proxy, deadline);
    if (!tunnel) co_return base::unexpected(tunnel.error());
  }

  if (!configure_tls(*state, *connection, target.host)) co_return base::unexpected(Error::kTls);
  auto handshake = co_await tls_handshake(*connection, deadline);
  if (!handshake.ok()) co_return failure_of(handshake, Error::kTls);

  connection->pool_key = authority_text(target.host, target.port, 0);
  co_return std::move(connection);
}

struct Exchange {
  GetResult result;
  // A reused connection failed before any usable answer: worth one try on a fresh one. A server
  // may close an idle connection as we pick it, or have left stray bytes on it.
  bool stale = false;
};

// Sends the request on a connection and reads the response head.
asio::awaitable<Exchange> exchange(const std::shared_ptr<State>& state, std::unique_ptr<Connection> connection,
                                   const Target& target, bool reused) {
  const std::string request = request_text(target, state->settings.user_agent);
  auto sent = co_await tls_write(*connection, request, Clock::now() + state->settings.read_timeout);
  if (!sent.ok()) {
    co_return Exchange{failure_of(sent, Error::kConnect), reused && !sent.timed_out && !sent.cancelled};
  }

  auto impl = std::make_unique<Response::Impl>(state, std::move(connection));
  bool answered = false;  // any byte of a response arrived
  for (;;) {
    auto& parser = *impl->parser;
    if (parser.feed_head(impl->connection->buffer)) co_return Exchange{base::unexpected(Error::kProtocol), reused};
    if (parser.is_header_done()) {
      if (parser.status() == 101) co_return Exchange{base::unexpected(Error::kProtocol)};
      if (parser.status() / 100 != 1) break;
      // An interim answer (100 Continue, 103 Early Hints): the real one follows.
      impl->parser = std::make_unique<ResponseParser>(impl->pending);
      continue;
    }
    auto got = co_await read_more(*state, *impl->connection);
    answered = answered || got.bytes != 0;
    if (!got.ok()) {
      if (is_error(got.ec, boost::beast::http::error::buffer_overflow)) {
        co_return Exchange{base::unexpected(Error::kProtocol)};
      }
      bool stale = reused && !answered && !got.timed_out && !got.cancelled;
      co_return Exchange{failure_of(got, Error::kConnect), stale};
    }
  }
  auto& parser = *impl->parser;
  impl->status = parser.status();
  if (!parser.chunked()) {
    if (auto length = parser.content_length()) {
      impl->body_length = *length;
      // A stated length needs no parser: the body is the next `length` bytes.
      impl->direct = !parser.is_done();
      impl->remaining = *length;
    }
  }
  if (parser.is_done()) impl->finish(false);
  co_return Exchange{Response(std::move(impl))};
}

asio::awaitable<GetResult> do_get(std::shared_ptr<State> state, Target target) {
  if (!valid_target(target)) co_return base::unexpected(Error::kUrl);
  const std::string key = authority_text(target.host, target.port, 0);
  const auto executor = co_await asio::this_coro::executor;
  if (auto idle = state->pool->take(key, executor)) {
    auto reused = co_await exchange(state, std::move(idle), target, true);
    if (!reused.stale) co_return std::move(reused.result);
    // The server closed the idle connection as we picked it: a GET is safe to send again.
  }
  auto connection = co_await connect(state, target);
  if (!connection) co_return base::unexpected(connection.error());
  auto fresh = co_await exchange(state, std::move(*connection), target, false);
  co_return std::move(fresh.result);
}

// The one place exceptions stop: asio throws operation_aborted into a coroutine that was
// cancelled and then awaits again.
asio::awaitable<GetResult> guarded_get(std::shared_ptr<State> state, Target target) {
  try {
    co_return co_await do_get(std::move(state), std::move(target));
  } catch (const boost::system::system_error& e) {
    co_return base::unexpected(is_error(e.code(), asio::error::operation_aborted) ? Error::kCancelled
                                                                                   : Error::kConnect);
  } catch (const std::bad_alloc&) {
    base::fail_fast("net: out of memory");
  }
}

asio::awaitable<GetResult> get_url(std::shared_ptr<State> state, std::string url) {
  auto target = parse_https_url(url);
  if (!target) co_return base::unexpected(target.error());
  co_return co_await guarded_get(std::move(state), std::move(*target));
}

BodyRead chunk_of(std::string_view bytes) { return BodyRead{BodyRead::Kind::kChunk, bytes}; }

// The next bytes of a body of a stated length: into the caller's `into` when it gives one, else
// straight from the connection's buffer.
asio::awaitable<BodyRead> read_direct(Response::Impl& r, std::span<char> into) {
  using Phase = Response::Impl::Phase;
  const std::size_t most = into.empty() ? r.client->settings.read_size : std::min(into.size(), r.client->settings.read_size);
  for (;;) {
    if (r.phase == Phase::kFailed) co_return BodyRead{BodyRead::Kind::kFailed, {}};
    if (r.phase == Phase::kEnded) co_return BodyRead{BodyRead::Kind::kEnd, {}};
    if (r.remaining == 0) {
      r.finish(false);
      continue;
    }
    auto& buffer = r.connection->buffer;
    if (buffer.size() != 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), r.remaining, most}));
      const char* from = static_cast<const char*>(buffer.data().data());
      r.remaining -= n;
      if (into.empty()) {
        r.handed = n;
        co_return chunk_of({from, n});
      }
      std::memcpy(into.data(), from, n);
      buffer.consume(n);
      co_return chunk_of({into.data(), n});
    }
    // Never more than the body: what follows it is not ours to read.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most, r.remaining));
    const auto deadline = Clock::now() + r.client->settings.read_timeout;
    if (into.empty()) {
      auto got = co_await tls_read(*r.connection, want, deadline);
      if (!got.ok()) r.fail();  // an end before the stated length is a cut
      continue;
    }
    // Decrypted straight into the caller's memory.
    auto got = co_await tls_read_into(*r.connection, into.first(want), deadline);
    if (!got.ok()) {
      r.fail();
      continue;
    }
    r.remaining -= got.bytes;
    co_return chunk_of({into.data(), got.bytes});
  }
}

// The next bytes of a chunked or close-delimited body, through the parser.
asio::awaitable<BodyRead> read_parsed(Response::Impl& r) {
  using Phase = Response::Impl::Phase;
  for (;;) {
    if (r.phase == Phase::kFailed) co_return BodyRead{BodyRead::Kind::kFailed, {}};
    if (r.phase == Phase::kEnded) co_return BodyRead{BodyRead::Kind::kEnd, {}};
    if (!r.pending.empty()) {
      r.handed = r.pending.size();
      co_return chunk_of(r.pending);
    }
    if (r.broken) {
      r.fail();
      continue;
    }
    if (r.parser->is_done()) {
      r.finish(false);
      continue;
    }
    // What came with the head, or after the last chunk, is parsed before anything more is read.
    if (r.connection->buffer.size() != 0) {
      const std::size_t before = r.connection->buffer.size();
      if (r.parser->feed(r.connection->buffer)) r.broken = true;
      if (r.broken || r.connection->buffer.size() != before) continue;
    }
    auto got = co_await read_more(*r.client, *r.connection);
    if (!got.ok()) {
      // A close-delimited body ends with the server's close_notify (eof). A TCP close without
      // it (stream_truncated) could be a cut, so it fails like any other error.
      if (!got.timed_out && !got.cancelled && is_error(got.ec, asio::error::eof) && r.parser->need_eof()) {
        error_code ec;
        r.parser->put_eof(ec);
        if (!ec) {
          r.finish(true);
          continue;
        }
      }
      r.fail();
      continue;
    }
    if (r.parser->feed(r.connection->buffer)) r.broken = true;
  }
}

asio::awaitable<BodyRead> read_body(Response::Impl& r, std::span<char> into) {
  // The chunk handed out last is the caller's until now.
  if (r.handed != 0) {
    if (r.direct && r.connection) {
      r.connection->buffer.consume(r.handed);
    } else {
      r.pending.clear();
    }
    r.handed = 0;
  }
  // A body through the parser comes in the parser's own chunks.
  if (r.direct) co_return co_await read_direct(r, into);
  co_return co_await read_parsed(r);
}

asio::awaitable<BodyRead> guarded_next(Response::Impl* r, std::span<char> into) {
  if (r == nullptr) co_return BodyRead{BodyRead::Kind::kFailed, {}};
  try {
    co_return co_await read_body(*r, into);
  } catch (const boost::system::system_error&) {
    r->fail();
    co_return BodyRead{BodyRead::Kind::kFailed, {}};
  } catch (const std::bad_alloc&) {
    base::fail_fast("net: out of memory");
  }
}

}  // namespace

const char* to_string(Error error) {
  switch (error) {
    case Error::kUrl: return "unusable URL";
    case Error::kResolve: return "name resolution failed";
    case Error::kConnect: return "connection failed";
    case Error::kTls: return "TLS handshake failed";
    case Error::kTimeout: return "timed out";
    case Error::kProtocol: return "protocol error";
    case Error::kCancelled: return "cancelled";
  }
  return "unknown error";
}

TrustStore trust_pem_file(std::string path) {
  return [path = std::move(path)](ssl_ctx_st* context) {
    return SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) == 1;
  };
}

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return impl_ ? impl_->status : 0; }
std::optional<std::uint64_t> Response::body_length() const {
  return impl_ ? impl_->body_length : std::nullopt;
}

// The coroutine takes the Impl, not `this`, so moving the Response does not disturb it.
asio::awaitable<BodyRead> Response::next() { return guarded_next(impl_.get(), {}); }
asio::awaitable<BodyRead> Response::next_into(std::span<char> space) {
  return guarded_next(impl_.get(), space);
}

HttpClient::HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>, BuildError> HttpClient::build(ClientSettings settings) {
  ensure_default_provider();
  if (settings.user_agent.empty() || !header_safe(settings.user_agent)) {
    return base::unexpected(BuildError::kUserAgent);
  }
  settings.read_size = std::max<std::size_t>(settings.read_size, 1);
  auto proxy = ProxyConfig::from_environment();
  if (!proxy) return base::unexpected(proxy.error());

  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return base::unexpected(BuildError::kTlsContext);
  TlsContext tls(raw);  // owns it from here
  // Read ahead into a buffer of several records, so that one system call brings in all the
  // socket holds.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, kTlsReadAhead);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
    return base::unexpected(BuildError::kTlsContext);
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(raw, kAlpn, sizeof kAlpn) != 0) return base::unexpected(BuildError::kTlsContext);
  bool trusted = settings.trust_store ? settings.trust_store(raw) : SSL_CTX_set_default_verify_paths(raw) == 1;
  if (!trusted) return base::unexpected(BuildError::kTrustStore);

  auto state = std::make_shared<State>(std::move(settings), std::move(tls), std::move(*proxy));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

asio::awaitable<GetResult> HttpClient::get(Target target) const { return guarded_get(state_, std::move(target)); }

asio::awaitable<GetResult> HttpClient::get(std::string url) const { return get_url(state_, std::move(url)); }

}  // namespace net
