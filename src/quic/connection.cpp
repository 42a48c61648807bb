/*
 * Runs one HTTP/3-over-QUIC client connection on the endpoint's strand. Endpoint opens a
 * non-blocking UDP socket; Connection ties a GnuTLS session, an ngtcp2 connection and an nghttp3
 * session together through the callback tables; and a coroutine calls on_readable whenever the
 * socket turns readable. Each read or timer expiry feeds ngtcp2, then after_io settles the phase,
 * writes whatever is due and re-arms the timer. submit sends header-only GET requests; response
 * heads and body blocks land in a StreamShared under its mutex and wake the reader, while
 * StreamHandle posts credit and abandon back to the strand. Ending goes through terminate.
 */
#include "src/quic/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/result.h"
#include "src/quic/config_state.h"

namespace quic::detail {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Body bytes are kept in blocks of at most this size; a read takes one block.
constexpr std::size_t kBodyBlock = 256 * 1024;
// Datagrams taken in one system call, and read before the connection gets to write
// (acknowledgements) again.
constexpr int kReadBatch = 64;
// The connection's timer is never set to fire sooner than this. On a short path the transport
// wants an acknowledgement sent a few microseconds after most packets, and a timer set for each
// of those fired every packet or two, three system calls each time. While packets flow, what is
// due is handled as they are read; once they stop, it is handled at most this much late (our
// transport parameters let acknowledgements wait 25 ms).
constexpr ngtcp2_duration kTimerFloor = 250 * NGTCP2_MICROSECONDS;
// Large bursts on a fast path overflow the default UDP receive buffer.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
// Size of each receive slot and of the transmit buffer; 64 KiB is at least the largest UDP
// payload.
constexpr std::size_t kUdpBuffer = 64 * 1024;

// ngtcp2 timestamps are steady-clock nanoseconds, so they never go backwards as a wall clock can.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The user data of every callback is this Connection: ngtcp2 and nghttp3 get `this` when they are
// created, and the GnuTLS connection reference carries it as user_data.
Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

// ---- ngtcp2 trampolines -------------------------------------------------------------------

int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
  // Each trampoline drops the arguments its handler does not use; the handler's return value is
  // what ngtcp2 sees, so NGTCP2_ERR_CALLBACK_FAILURE aborts the packet being read.
  return self_of(user)->on_stream_data(flags, id, data, len);
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user,
                             void*) {
  return self_of(user)->on_acked_stream_data(id, len);
}

int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  return self_of(user)->on_stream_close(flags, id, code);
}

int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  return self_of(user)->on_stream_reset(id);
}

int stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  // A peer's STOP_SENDING is handled like a reset: the request's reader sees a failure unless its
  // response already ended.
  return self_of(user)->on_stream_reset(id);
}

int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  return self_of(user)->on_extend_max_stream_data(id);
}

int handshake_completed(ngtcp2_conn*, void* user) {
  return self_of(user)->on_handshake_completed();
}

int handshake_confirmed(ngtcp2_conn*, void* user) {
  return self_of(user)->on_handshake_confirmed();
}

int recv_rx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  return self_of(user)->on_rx_key(level);
}

int recv_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* user) {
  return self_of(user)->on_new_token(token);
}

void rand_bytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  // ngtcp2 cannot be told of a failure here, so a failed draw calls base::fail_fast rather than
  // letting unfilled bytes be used.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) base::fail_fast("quic: no random bytes");
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  // Fills a connection ID of the requested length and its stateless-reset token; a failed draw is
  // reported to ngtcp2 as a callback failure.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  return 0;
}

// Handshake, packet protection, retry, key update and path-challenge hooks come from ngtcp2's
// GnuTLS crypto helpers; the rest route to Connection, and null entries are events this client
// does not act on.
constexpr ngtcp2_callbacks kQuicCallbacks = {
    .client_initial = ngtcp2_crypto_client_initial_cb,
    .recv_client_initial = nullptr,
    .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
    .handshake_completed = handshake_completed,
    .recv_version_negotiation = nullptr,
    .encrypt = ngtcp2_crypto_encrypt_cb,
    .decrypt = ngtcp2_crypto_decrypt_cb,
    .hp_mask = ngtcp2_crypto_hp_mask_cb,
    .recv_stream_data = recv_stream_data,
    .acked_stream_data_offset = acked_stream_data_offset,
    .stream_open = nullptr,
    .stream_close = stream_close,
    .recv_stateless_reset = nullptr,
    .recv_retry = ngtcp2_crypto_recv_retry_cb,
    .extend_max_local_streams_bidi = nullptr,
    .extend_max_local_streams_uni = nullptr,
    .rand = rand_bytes,
    .get_new_connection_id = get_new_connection_id,
    .remove_connection_id = nullptr,
    .update_key = ngtcp2_crypto_update_key_cb,
    .path_validation = nullptr,
    .select_preferred_addr = nullptr,
    .stream_reset = stream_reset,
    .extend_max_remote_streams_bidi = nullptr,
    .extend_max_remote_streams_uni = nullptr,
    .extend_max_stream_data = extend_max_stream_data,
    .dcid_status = nullptr,
    .handshake_confirmed = handshake_confirmed,
    .recv_new_token = recv_new_token,
    .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    .recv_datagram = nullptr,
    .ack_datagram = nullptr,
    .lost_datagram = nullptr,
    .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
    .stream_stop_sending = stream_stop_sending,
    .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
    .recv_rx_key = recv_rx_key,
    .recv_tx_key = nullptr,
    .early_data_rejected = nullptr,
};

// ---- nghttp3 trampolines ------------------------------------------------------------------

int h3_acked_stream_data(nghttp3_conn*, int64_t, uint64_t, void*, void*) {
  return 0;  // requests carry no body, so there is nothing to release
}

int h3_stream_close(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  return self_of(user)->on_h3_stream_close(id, code);
}

int h3_recv_data(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
  return self_of(user)->on_h3_data(id, data, len);
}

int h3_deferred_consume(nghttp3_conn*, int64_t id, size_t consumed, void* user, void*) {
  return self_of(user)->on_h3_deferred_consume(id, consumed);
}

int h3_recv_header(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name,
                   nghttp3_rcbuf* value, uint8_t, void* user, void*) {
  return self_of(user)->on_h3_header(id, token, name, value);
}

int h3_end_headers(nghttp3_conn*, int64_t id, int, void* user, void*) {
  return self_of(user)->on_h3_end_headers(id);
}

int h3_end_stream(nghttp3_conn*, int64_t id, void* user, void*) {
  return self_of(user)->on_h3_end_stream(id);
}

int h3_stop_sending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  return self_of(user)->on_h3_stop_sending(id, code);
}

int h3_reset_stream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  return self_of(user)->on_h3_reset_stream(id, code);
}

// The trailer callbacks are left empty, so trailer fields are not recorded anywhere.
constexpr nghttp3_callbacks kH3Callbacks = {
    .acked_stream_data = h3_acked_stream_data,
    .stream_close = h3_stream_close,
    .recv_data = h3_recv_data,
    .deferred_consume = h3_deferred_consume,
    .begin_headers = nullptr,
    .recv_header = h3_recv_header,
    .end_headers = h3_end_headers,
    .begin_trailers = nullptr,
    .recv_trailer = nullptr,
    .end_trailers = nullptr,
    .stop_sending = h3_stop_sending,
    .end_stream = h3_end_stream,
    .reset_stream = h3_reset_stream,
    .shutdown = nullptr,
};

// ---- GnuTLS -------------------------------------------------------------------------------

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn(); }

// Runs after GnuTLS has processed a NewSessionTicket; the session pointer is the conn_ref_ that
// init set, and returning 0 lets the handshake go on.
int session_ticket_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                        const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  self_of(ref->user_data)->on_session_ticket();
  return 0;
}

// "[::1]" becomes "::1", so a bracketed IPv6 literal can be parsed as an address and checked
// against the certificate; anything else, a lone "[" included, comes back unchanged.
std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// No bytes are copied: the field's name and value point at the caller's storage.
nghttp3_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp3_nv{
      .name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
      .value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
      .namelen = name.size(),
      .valuelen = value.size(),
      .flags = NGHTTP3_NV_FLAG_NONE,
  };
}

// The view borrows the bytes of nghttp3's buffer; nothing is copied here.
std::string_view view(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

// ---- Endpoint -----------------------------------------------------------------------------

std::shared_ptr<Endpoint> Endpoint::open(const asio::any_io_executor& workers,
                                         const udp::endpoint& remote) {
  // The endpoint's strand serialises everything of a Connection that uses it: the connection
  // copies this strand for its timer and for posted work.
  std::shared_ptr<Endpoint> endpoint(new Endpoint(asio::make_strand(workers)));
  auto& socket = endpoint->socket_;
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (ec) return nullptr;
  // Binds to the wildcard address of the remote's family with port 0, so the system picks the
  // local port, which local_endpoint reports below.
  const udp::endpoint local = remote.protocol() == udp::v4()
                                  ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                  : udp::endpoint(asio::ip::address_v6::any(), 0);
  socket.bind(local, ec);
  if (ec) return nullptr;
  // Non-blocking, because on_readable reads the raw handle with recvmmsg and send_packet deals
  // with would_block itself.
  socket.non_blocking(true, ec);
  if (ec) return nullptr;
  // Forcing the size needs CAP_NET_ADMIN; otherwise the system's limit applies.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                   sizeof kReceiveBuffer) != 0) {
    // Falls back to the ordinary receive-buffer option, which the system caps at its limit; its
    // error is not checked, and ec is set again by the next call.
    socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  }
  // local_ is the bound address with its chosen port; Connection copies it into the path it gives
  // ngtcp2.
  endpoint->local_ = socket.local_endpoint(ec);
  if (ec) return nullptr;
  return endpoint;
}

// ---- StreamHandle -------------------------------------------------------------------------

StreamHandle::~StreamHandle() {
  // A handle without a connection does nothing.
  if (!connection_) return;
  // abandon runs later on the connection's strand; the captured shared pointers keep the
  // connection and the stream state alive until it runs.
  asio::post(connection_->strand(),
             [connection = connection_, shared = shared_, id = id_] {
               connection->abandon(id, shared);
             });
}

void StreamHandle::consumed(std::uint64_t n) const {
  // Credits on the strand the body bytes the reader has taken, reopening the stream and connection
  // windows that on_h3_data leaves closed for body bytes.
  asio::post(connection_->strand(),
             [connection = connection_, id = id_, n] { connection->credit(id, n); });
}

// ---- Connection: set-up and teardown ------------------------------------------------------

Connection::Connection(std::shared_ptr<Endpoint> endpoint,
                       std::shared_ptr<const ConfigState> config, std::string server_name,
                       const udp::endpoint& remote)
    : endpoint_(std::move(endpoint)),
      strand_(endpoint_->strand()),
      config_(std::move(config)),
      server_name_(std::move(server_name)),
      remote_(remote),
      local_(endpoint_->local()),
      timer_(strand_) {}

// Frees the HTTP/3 session, then the QUIC connection, then the TLS session that connection was
// given; any of them may be null after a failed init.
Connection::~Connection() {
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

std::shared_ptr<Connection> Connection::create(std::shared_ptr<Endpoint> endpoint,
                                               const QuicClientConfig& config,
                                               const std::string& server_name,
                                               const udp::endpoint& remote) {
  // A shared_ptr from the start, since start, update_timer and send_packet call shared_from_this;
  // a failed init yields nullptr.
  std::shared_ptr<Connection> connection(
      new Connection(std::move(endpoint), config.state_, server_name, remote));
  if (!connection->init()) return nullptr;
  return connection;
}

bool Connection::init() {
  // GNUTLS_NO_END_OF_EARLY_DATA because QUIC carries no EndOfEarlyData message.
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != GNUTLS_E_SUCCESS) {
    tls_ = nullptr;
    return false;
  }
  // Applies the shared priority string and credentials, and lets ngtcp2's helper install its QUIC
  // hooks on the session.
  if (gnutls_priority_set(tls_, config_->priority) != GNUTLS_E_SUCCESS ||
      ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config_->credentials) !=
          GNUTLS_E_SUCCESS) {
    return false;
  }
  // conn_ref_ links the TLS session back to this Connection: ngtcp2's crypto callbacks reach the
  // connection through get_conn, and session_ticket_hook through user_data.
  conn_ref_ = {.get_conn = get_conn, .user_data = this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     session_ticket_hook);
  gnutls_datum_t alpn{.data = reinterpret_cast<unsigned char*>(const_cast<char*>("h3")),
                      .size = 2};
  // Mandatory ALPN: the handshake fails when the server selects none of the offered protocols;
  // on_handshake_completed also rejects anything but "h3".
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) {
    return false;
  }
  // The certificate is checked against the name (or address) inside the handshake. An address
  // literal is never sent as the server name indication.
  // GnuTLS keeps the pointer to the name, so it lives as long as the session.
  verify_name_ = strip_brackets(server_name_);
  boost::system::error_code literal_error;
  // make_address succeeds only for an IP literal, so literal_error is set for a DNS name and only
  // then is a server name sent: "[2001:db8::1]" sends none, "example.com" does.
  asio::ip::make_address(verify_name_, literal_error);
  if (literal_error && gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, verify_name_.data(),
                                              verify_name_.size()) != GNUTLS_E_SUCCESS) {
    return false;
  }
  // The certificate is verified against verify_name_ during the handshake, so a mismatch fails the
  // handshake itself.
  gnutls_session_set_verify_cert(tls_, verify_name_.c_str(), 0);
  // take removes the ticket, so each stored ticket serves one connection at most; tickets are
  // keyed by server_name_ as given, brackets included.
  if (auto ticket = config_->sessions.take(server_name_)) {
    // A ticket that no longer parses just means a full handshake.
    (void)gnutls_session_set_data(tls_, ticket->data(), ticket->size());
  }

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // Random connection IDs of 18 bytes (destination) and 17 bytes (source); QUIC v1 allows up to
  // 20, and a client's first destination ID must have at least 8.
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return false;
  }

  const TransportSettings& transport = config_->transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // initial_ts comes from the same clock as every later timestamp handed to ngtcp2.
  settings.initial_ts = now_ns();
  // The token lives in this local until the function returns, and settings.token points into it
  // while ngtcp2_conn_client_new runs.
  const std::optional<std::string> token = config_->tokens.take(server_name_);
  if (token) {
    settings.token.base = reinterpret_cast<uint8_t*>(const_cast<char*>(token->data()));
    settings.token.len = token->size();
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport.stream_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_window;
  params.initial_max_stream_data_uni = transport.stream_window;
  params.initial_max_data = transport.connection_window;
  // The server may open no bidirectional streams; its unidirectional ones carry its control and
  // QPACK streams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = transport.max_streams_uni;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;

  // Points at local_ and remote_, which live as long as the Connection.
  ngtcp2_path path{
      .local = {.addr = const_cast<ngtcp2_sockaddr*>(local_.data()),
                .addrlen = static_cast<ngtcp2_socklen>(local_.size())},
      .remote = {.addr = const_cast<ngtcp2_sockaddr*>(remote_.data()),
                 .addrlen = static_cast<ngtcp2_socklen>(remote_.size())},
      .user_data = nullptr,
  };
  // ngtcp2 gets `this` as user data, which every ngtcp2 trampoline turns back into this
  // Connection.
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &kQuicCallbacks,
                             &settings, &params, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  // Gives ngtcp2 the TLS session, which its crypto callbacks then drive through the handshake.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // With the default settings, a probe after 10 s of quiet goes out well before the 30 s idle
  // time-out.
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(transport.keep_alive.count()) * NGTCP2_SECONDS);
  // Left uninitialised: only the bytes datagrams bring are ever touched.
  rx_buf_.reset(new std::uint8_t[kReadBatch * kUdpBuffer]);
  // One datagram's worth; write caps each packet at the smaller of this and the path's maximum
  // payload.
  tx_buf_.resize(kUdpBuffer);
  return true;
}

// The first write sends the Initial packet; when it returns false the connection has already
// terminated and no reader is started.
void Connection::start() {
  if (!write()) return;
  update_timer();
  // The driver holds its own references to the connection and the endpoint, so both stay alive
  // while it waits.
  asio::co_spawn(strand_, drive(shared_from_this(), endpoint_), asio::detached);
}

// Waits for readability only; on_readable does the reading, up to a batch each time. The endpoint
// is held separately because terminate resets endpoint_ while this wait may be pending.
asio::awaitable<void> Connection::drive(std::shared_ptr<Connection> self,
                                        std::shared_ptr<Endpoint> endpoint) {
  try {
    while (!self->terminated_) {
      auto [ec] = co_await endpoint->socket().async_wait(
          udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      // terminate cancels the socket, which completes the wait with an error; this check ends the
      // loop without calling terminate again.
      if (self->terminated_) break;
      if (ec) {
        self->terminate();
        break;
      }
      self->on_readable();
    }
  } catch (const std::exception&) {
    self->terminate();
  }
}

// The release store publishes the phase to other threads, and the event wakes whoever waits for a
// change.
void Connection::set_phase(Phase phase) {
  phase_.store(phase, std::memory_order_release);
  phase_event_->notify();
}

// Closes with application code 0: one CONNECTION_CLOSE if the connection is not already closing,
// then terminate. After termination a call does nothing.
void Connection::close_by_owner() {
  if (terminated_) return;
  ngtcp2_connection_close_error_default(&last_error_);
  ngtcp2_connection_close_error_set_application_error(&last_error_, 0, nullptr, 0);
  error_set_ = true;
  send_close();
  terminate();
}

// Keeps an error a callback already recorded (the ALPN alert, an HTTP/3 code); otherwise a crypto
// failure becomes the peer-visible TLS alert and anything else a transport error from the library
// code.
void Connection::fail_with(int liberr) {
  if (!error_set_) {
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &last_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, liberr, nullptr, 0);
    }
    error_set_ = true;
  }
  send_close();
  terminate();
}

void Connection::send_close() {
  // Nothing is sent once terminated, or while ngtcp2 is already closing or draining; the close
  // carries the error in last_error_.
  if (terminated_ || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, tx_buf_.data(), tx_buf_.size(), &last_error_, now_ns());
  if (n > 0) {
    // Best effort: a close that does not get out ends in the peer's idle time-out.
    boost::system::error_code ec;
    endpoint_->socket().send_to(asio::buffer(tx_buf_.data(), static_cast<std::size_t>(n)),
                                remote_, 0, ec);
  }
}

void Connection::terminate() {
  // Idempotent. A connection still connecting ends Failed, an open one Closed.
  if (terminated_) return;
  terminated_ = true;
  set_phase(phase() == Phase::kConnecting ? Phase::kFailed : Phase::kClosed);
  // Every stream that has not ended is marked failed under its mutex, then woken after the lock is
  // released.
  for (auto& [id, entry] : streams_) {
    {
      std::lock_guard lock(entry.shared->mutex);
      if (!entry.shared->ended) entry.shared->failed = true;
    }
    entry.shared->event->notify();
  }
  streams_.clear();
  // A new generation makes a timer callback already queued ignore itself even if cancel comes too
  // late for it.
  ++timer_generation_;
  timer_.cancel();
  // Aborts the driver: its pending wait completes and it sees the connection ended.
  boost::system::error_code ec;
  endpoint_->socket().cancel(ec);
  // The driver still holds its own reference to the endpoint while its cancelled wait completes.
  endpoint_.reset();
}

// ---- Connection: I/O ----------------------------------------------------------------------

void Connection::on_readable() {
  // The path given to ngtcp2 is always the one fixed at creation; datagrams from other senders are
  // skipped below.
  ngtcp2_path path{
      .local = {.addr = const_cast<ngtcp2_sockaddr*>(local_.data()),
                .addrlen = static_cast<ngtcp2_socklen>(local_.size())},
      .remote = {.addr = const_cast<ngtcp2_sockaddr*>(remote_.data()),
                 .addrlen = static_cast<ngtcp2_socklen>(remote_.size())},
      .user_data = nullptr,
  };
  // Message i reads into the i-th 64 KiB slice of rx_buf_ and records its sender in senders[i].
  std::array<mmsghdr, kReadBatch> messages{};
  std::array<iovec, kReadBatch> slots{};
  std::array<sockaddr_storage, kReadBatch> senders{};
  for (int i = 0; i < kReadBatch; ++i) {
    slots[i] = {rx_buf_.get() + static_cast<std::size_t>(i) * kUdpBuffer, kUdpBuffer};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // Everything the socket holds, up to a batch, in one call; an error (would block, or one the
  // next wait reports again) leaves nothing to read.
  const int got = ::recvmmsg(endpoint_->socket().native_handle(), messages.data(), kReadBatch,
                             MSG_DONTWAIT, nullptr);
  // The datagrams of one batch arrived together: one clock reading serves them all.
  const ngtcp2_tstamp received = now_ns();
  // got is -1 on an error, so the loop runs no times and the expiry and write steps below still
  // follow.
  for (int i = 0; i < got; ++i) {
    const msghdr& header = messages[i].msg_hdr;
    if ((header.msg_flags & MSG_TRUNC) != 0) continue;  // larger than any slot: as if lost
    udp::endpoint from;
    // A sender address longer than an asio endpoint can hold is skipped.
    if (header.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &senders[i], header.msg_namelen);
    from.resize(header.msg_namelen);
    if (from != remote_) continue;  // not our peer
    ngtcp2_pkt_info pi{};
    // Each packet uses the batch's single timestamp; ngtcp2 may call on_stream_data and the other
    // handlers from within this call.
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, static_cast<const std::uint8_t*>(slots[i].iov_base),
                                        messages[i].msg_len, received);
    if (rv == NGTCP2_ERR_DRAINING) {
      terminate();  // the peer closed; nothing more may be sent
      return;
    }
    // Any other error, a handler's NGTCP2_ERR_CALLBACK_FAILURE included, closes the connection;
    // the rest of the batch is dropped.
    if (rv != 0) {
      fail_with(rv);
      return;
    }
  }
  // An expiry already reached by the batch's timestamp is handled now instead of waiting for the
  // timer.
  if (ngtcp2_conn_get_expiry(conn_) <= received && !handle_expiry(received)) return;
  after_io();
}

// Shared tail after a read or a timer: settle the HTTP/3 outcome, flush what is due, re-arm the
// timer.
void Connection::after_io() {
  if (terminated_) return;
  if (phase() == Phase::kConnecting && (h3_ == nullptr || h3_failed_) && handshake_confirmed_) {
    // The QUIC connection is up but HTTP/3 is not: close it the way the owner would. Waiting for
    // the confirmation puts the close in 1-RTT packets only, so that the server sees the
    // application's code 0 rather than the generic code that handshake packets must carry.
    close_by_owner();
    return;
  }
  // A false write means the connection terminated inside it.
  if (!write()) return;
  // Open once the control stream with our settings has been handed to the transport.
  if (phase() == Phase::kConnecting && h3_ != nullptr && !h3_failed_ &&
      ngtcp2_conn_get_handshake_completed(conn_)) {
    set_phase(Phase::kOpen);
  }
  update_timer();
}

// armed_expiry_ becomes UINT64_MAX because this timer has fired, so the next update_timer may arm
// for any expiry.
void Connection::on_timer(std::uint64_t generation) {
  // A stale generation means a newer timer replaced this one.
  if (terminated_ || generation != timer_generation_) return;
  armed_expiry_ = UINT64_MAX;
  if (!handle_expiry(now_ns())) return;
  after_io();
}

// False whenever the connection terminated. Idle and handshake time-outs end without a
// CONNECTION_CLOSE; other errors go through fail_with.
bool Connection::handle_expiry(ngtcp2_tstamp now) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate();  // silently, as the transport closes on time-outs
    return false;
  }
  if (rv != 0) {
    fail_with(rv);
    return false;
  }
  return true;
}

void Connection::update_timer() {
  if (terminated_) return;
  // The expiry moves with nearly every packet. A timer that is already set no later than the
  // new expiry stays: firing early costs one call that finds nothing due, re-arming costs a
  // system call every time.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // After the timer fires armed_expiry_ is UINT64_MAX, so any expiry passes this check.
  if (expiry >= armed_expiry_) return;
  // Example: an expiry 3 µs away is moved to now plus 250 µs; one 10 ms away is kept as it is.
  const ngtcp2_tstamp at = std::max(expiry, now_ns() + kTimerFloor);
  // Even after the floor, an armed timer that fires no later stays.
  if (at >= armed_expiry_) return;
  // The new generation voids the replaced timer's callback; expires_at also cancels its wait,
  // which then completes with an error and is ignored.
  ++timer_generation_;
  armed_expiry_ = at;
  // at is steady-clock nanoseconds, like now_ns, so it converts straight to a steady_clock time
  // point.
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(static_cast<std::int64_t>(at))));
  timer_.async_wait(
      [self = shared_from_this(), generation = timer_generation_](boost::system::error_code ec) {
        if (!ec) self->on_timer(generation);
      });
}

// True when the caller may keep writing. When the socket would block, a copy goes to pending_tx_,
// a wait for writability is queued and false comes back; write then sends nothing until the copy
// is out.
bool Connection::send_packet(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  endpoint_->socket().send_to(asio::buffer(data, len), remote_, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) {
    // Any other error loses the packet, and the transport's loss recovery resends it.
    return true;
  }
  pending_tx_.assign(data, data + len);
  endpoint_->socket().async_wait(
      udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code wait_ec) {
        if (self->terminated_) return;
        if (!wait_ec) {
          boost::system::error_code send_ec;
          self->endpoint_->socket().send_to(asio::buffer(self->pending_tx_), self->remote_, 0,
                                            send_ec);
          // Still blocked: the packet is moved out and send_packet is entered again, which tries
          // once more and stores it again if need be.
          if (send_ec == asio::error::would_block || send_ec == asio::error::try_again) {
            std::vector<std::uint8_t> again = std::move(self->pending_tx_);
            self->pending_tx_.clear();
            self->send_packet(again.data(), again.size());
            return;
          }
        }
        // Sent, or the wait or send failed: the copy is dropped, as any lost packet would be, and
        // writing resumes.
        self->pending_tx_.clear();
        if (self->write()) self->update_timer();
      });
  return false;
}

// Returns false only after the connection terminated. Each pass asks nghttp3 for stream data, lets
// ngtcp2 pack it (or only control frames when stream_id is -1) into one datagram, and reports back
// how much was accepted.
bool Connection::write() {
  if (terminated_) return false;
  if (!pending_tx_.empty()) return true;  // resumes once the socket takes the stored packet
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_tstamp ts = now_ns();
  // Example: a 1200-byte path payload and the 64 KiB buffer give 1200-byte packets; a send quantum
  // of 12000 then allows 10 packets before the loop stops.
  const std::size_t max_size =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_buf_.size());
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_size);
  std::size_t packets = 0;
  for (;;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize count = 0;
    // With no connection credit left, stream data is not fetched, so ngtcp2 still sends
    // acknowledgements and control frames.
    if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
      // A negative count is an nghttp3 error; the connection closes with the matching HTTP/3 code.
      if (count < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)),
            nullptr, 0);
        error_set_ = true;
        send_close();
        terminate();
        return false;
      }
    }
    ngtcp2_ssize accepted = -1;
    // MORE lets ngtcp2 answer WRITE_MORE while the packet has room, so frames of several streams
    // share one datagram.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, tx_buf_.data(), max_size, &accepted, flags, stream_id,
        reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count), ts);
    if (n < 0) {
      // The stream is blocked by flow control: nghttp3 stops offering it until
      // on_extend_max_stream_data unblocks it, and the loop goes on with other data.
      if (h3_ != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      // The stream's sending side is closed, so nghttp3 is told to stop offering its data.
      if (h3_ != nullptr && n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      // The packet has room left: the accepted bytes are recorded and the same packet is filled
      // further.
      if (h3_ != nullptr && n == NGTCP2_ERR_WRITE_MORE) {
        if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) !=
            0) {
          fail_with(NGTCP2_ERR_INTERNAL);
          return false;
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return false;
    }
    // accepted stays -1 when no stream bytes went into the packet.
    if (h3_ != nullptr && accepted >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
      fail_with(NGTCP2_ERR_INTERNAL);
      return false;
    }
    if (n == 0) break;  // nothing more, or limited by congestion or pacing
    // A blocked socket ends the loop; once the stored packet is sent, write is called again.
    if (!send_packet(tx_buf_.data(), static_cast<std::size_t>(n))) break;
    if (++packets >= max_packets) break;  // the pacing timer brings us back
  }
  // Records when this burst was sent, which ngtcp2 uses to pace the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

// ---- Connection: HTTP/3 -------------------------------------------------------------------

bool Connection::setup_h3() {
  // Control, QPACK encoder and QPACK decoder streams.
  if (ngtcp2_conn_get_max_local_streams_uni(conn_) < 3) return false;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // nghttp3 gets `this` as user data for the HTTP/3 trampolines.
  if (nghttp3_conn_client_new(&h3_, &kH3Callbacks, &settings, nghttp3_mem_default(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  std::int64_t control = 0;
  std::int64_t encoder = 0;
  std::int64_t decoder = 0;
  // Three streams are opened and bound as control, QPACK encoder and QPACK decoder; any failure
  // frees the half-made session so that h3_ stays null.
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    nghttp3_conn_del(h3_);
    h3_ = nullptr;
    return false;
  }
  return true;
}

// Only while the connection is open. The request is a head only; the returned StreamShared is what
// the reader waits on, and *id is written only on success.
std::shared_ptr<StreamShared> Connection::submit(const GetRequest& request, std::int64_t* id) {
  if (terminated_ || phase() != Phase::kOpen || h3_ == nullptr) return nullptr;
  std::int64_t stream_id = 0;
  // Fails when the peer's limit on bidirectional streams is reached.
  if (ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr) != 0) return nullptr;
  std::vector<nghttp3_nv> nva = {
      make_nv(":method", "GET"),
      make_nv(":scheme", request.scheme),
      make_nv(":authority", request.authority),
      make_nv(":path", request.path),
      make_nv("user-agent", request.user_agent),
  };
  if (request.range) nva.push_back(make_nv("range", *request.range));
  // No data reader: the head is the whole request and ends the stream.
  if (nghttp3_conn_submit_request(h3_, stream_id, nva.data(), nva.size(), nullptr, nullptr) !=
      0) {
    // The stream just opened is shut with an internal error so that it does not linger unused.
    ngtcp2_conn_shutdown_stream(conn_, stream_id, NGHTTP3_H3_INTERNAL_ERROR);
    return nullptr;
  }
  auto shared = std::make_shared<StreamShared>();
  StreamEntry entry;
  entry.shared = shared;
  streams_.emplace(stream_id, std::move(entry));
  // A false write means the connection terminated and cleared streams_, this request included.
  if (!write()) return nullptr;
  update_timer();
  *id = stream_id;
  return shared;
}

// n is the count of body bytes the reader took: both the stream and the connection windows grow by
// n, and the write sends the new limits.
void Connection::credit(std::int64_t id, std::uint64_t n) {
  if (terminated_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  if (write()) update_timer();
}

// Runs once the StreamHandle is gone: drops the buffered body and gives its bytes, with the ones
// not credited yet, back to the connection window.
void Connection::abandon(std::int64_t id, const std::shared_ptr<StreamShared>& shared) {
  std::uint64_t unread = 0;
  {
    std::lock_guard lock(shared->mutex);
    // Example: 300 KiB buffered and 20 KiB uncredited make 320 KiB returned below.
    unread = shared->buffered + shared->uncredited;
    shared->blocks.clear();
    shared->buffered = 0;
    shared->uncredited = 0;
  }
  if (terminated_) return;
  if (StreamEntry* entry = find(id)) {
    // Once abandoned, later data for the stream is credited at once by on_h3_data instead of being
    // stored.
    entry->abandoned = true;
    // Stops both directions of the stream with H3_REQUEST_CANCELLED.
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_REQUEST_CANCELLED);
  }
  // Bytes received but not credited yet still count against the connection's window.
  ngtcp2_conn_extend_max_offset(conn_, unread);
  if (write()) update_timer();
}

// The negotiated TLS version, the ALPN protocol, the cipher's name and whether a stored ticket
// resumed the session; a field GnuTLS reports nothing for keeps its default.
TlsInfo Connection::tls_info() const {
  TlsInfo info;
  info.version = gnutls_protocol_get_version(tls_);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(tls_, &alpn) == GNUTLS_E_SUCCESS) {
    info.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  if (const char* cipher = gnutls_cipher_get_name(gnutls_cipher_get(tls_))) info.cipher = cipher;
  info.resumed = gnutls_session_is_resumed(tls_) != 0;
  return info;
}

Connection::StreamEntry* Connection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// ---- Connection: callbacks ----------------------------------------------------------------

int Connection::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                               std::size_t len) {
  if (h3_ == nullptr) return 0;  // HTTP/3 never came up; the connection is being closed
  // nghttp3 parses the framing itself and hands body bytes to on_h3_data; consumed counts only the
  // former.
  const nghttp3_ssize consumed =
      nghttp3_conn_read_stream(h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr,
        0);
    error_set_ = true;
    // The failure makes ngtcp2_conn_read_pkt fail, and fail_with then keeps this HTTP/3 code.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing and header bytes are credited now; body bytes when the reader takes them.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(consumed));
  ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(consumed));
  return 0;
}

int Connection::on_acked_stream_data(std::int64_t id, std::uint64_t len) {
  // Lets nghttp3 release sent data the peer has acknowledged.
  if (h3_ != nullptr && nghttp3_conn_add_ack_offset(h3_, id, len) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  // A close without an application code counts as H3_NO_ERROR.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = NGHTTP3_H3_NO_ERROR;
  if (h3_ != nullptr) {
    const int rv = nghttp3_conn_close_stream(h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      ngtcp2_connection_close_error_set_application_error(
          &last_error_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      error_set_ = true;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // A stream that nghttp3 did not know (or no longer knew) still ends for its reader.
  return on_h3_stream_close(id, code);
}

int Connection::on_stream_reset(std::int64_t id) {
  // nghttp3 stops reading the stream, and the reader sees a failure unless the response already
  // ended.
  if (h3_ != nullptr && nghttp3_conn_shutdown_stream_read(h3_, id) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (StreamEntry* entry = find(id)) {
    {
      std::lock_guard lock(entry->shared->mutex);
      if (!entry->shared->ended) entry->shared->failed = true;
    }
    entry->shared->event->notify();
  }
  return 0;
}

int Connection::on_extend_max_stream_data(std::int64_t id) {
  // The peer granted more credit, so nghttp3 may offer this stream's data again.
  if (h3_ != nullptr && nghttp3_conn_unblock_stream(h3_, id) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_handshake_completed() {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(tls_, &alpn) != GNUTLS_E_SUCCESS || alpn.size != 2 ||
      std::memcmp(alpn.data, "h3", 2) != 0) {
    // 120 is the TLS no_application_protocol alert; the failure ends the read, and fail_with sends
    // this alert as the close reason.
    constexpr std::uint8_t kNoApplicationProtocol = 120;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &last_error_, kNoApplicationProtocol, nullptr, 0);
    error_set_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_handshake_confirmed() {
  // after_io waits for this before closing a connection whose HTTP/3 set-up failed.
  handshake_confirmed_ = true;
  return 0;
}

int Connection::on_rx_key(ngtcp2_crypto_level level) {
  // HTTP/3 is set up as soon as 1-RTT data can arrive, so that the server's control stream
  // finds it; a failure is acted on once the handshake has completed.
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION && h3_ == nullptr && !h3_failed_) {
    // h3_failed_ makes the set-up happen once at most; after_io acts on a failure once the
    // handshake is confirmed.
    h3_failed_ = !setup_h3();
  }
  return 0;
}

int Connection::on_new_token(const ngtcp2_vec* token) {
  // Kept for the next connection to the same name; init takes it into settings.token.
  config_->tokens.put(server_name_,
                      std::string(reinterpret_cast<const char*>(token->base), token->len));
  return 0;
}

void Connection::on_session_ticket() {
  gnutls_datum_t data{};
  // The session data now includes the new ticket; GnuTLS's copy is freed once it is stored.
  if (gnutls_session_get_data2(tls_, &data) != GNUTLS_E_SUCCESS) return;
  config_->sessions.put(server_name_,
                        std::string(reinterpret_cast<const char*>(data.data), data.size));
  gnutls_free(data.data);
}

int Connection::on_h3_data(std::int64_t id, const std::uint8_t* data, std::size_t len) {
  StreamEntry* entry = find(id);
  // Unknown or abandoned streams: the bytes are credited at once so that they never keep the
  // windows closed.
  if (entry == nullptr || entry->abandoned) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  {
    std::lock_guard lock(entry->shared->mutex);
    auto& blocks = entry->shared->blocks;
    std::size_t offset = 0;
    while (offset < len) {
      // Example: 300 KiB arriving while the last block holds 200 KiB fill it with 56 KiB, then
      // start a new block with 244 KiB.
      if (blocks.empty() || blocks.back().size() >= kBodyBlock) blocks.emplace_back();
      std::string& block = blocks.back();
      const std::size_t take = std::min(len - offset, kBodyBlock - block.size());
      block.append(reinterpret_cast<const char*>(data + offset), take);
      offset += take;
    }
    // buffered counts these bytes; they are credited only when the reader reports them through
    // StreamHandle::consumed.
    entry->shared->buffered += len;
  }
  entry->shared->event->notify();
  return 0;
}

int Connection::on_h3_deferred_consume(std::int64_t id, std::size_t consumed) {
  // Bytes nghttp3 held back and has now processed are credited to both windows.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
  ngtcp2_conn_extend_max_offset(conn_, consumed);
  return 0;
}

int Connection::on_h3_header(std::int64_t id, std::int32_t token, nghttp3_rcbuf* name,
                             nghttp3_rcbuf* value) {
  StreamEntry* entry = find(id);
  if (entry == nullptr) return 0;
  switch (token) {
    case NGHTTP3_QPACK_TOKEN__STATUS:
      // Each :status replaces the previous one; on_h3_end_headers reads the value present when the
      // head ends.
      entry->status = view(value);
      break;
    case NGHTTP3_QPACK_TOKEN_CONTENT_LENGTH:
      // nghttp3 has checked the field already: HTTP/3 calls a message malformed unless it has one
      // Content-Length of digits only that fits in 63 bits, and the library resets the stream of
      // any other answer before its head gets here. So parse_content_length never sees "+12",
      // "1 2", "-1", a length of 2^63 or more, a byte of 0x80 or above, or a second field: such
      // a request fails.
      if (!entry->content_length) entry->content_length.emplace(view(value));
      break;
    default:
      // content-range has no QPACK token.
      if (!entry->content_range && view(name) == "content-range") {
        entry->content_range.emplace(view(value));
      }
      break;
  }
  return 0;
}

int Connection::on_h3_end_headers(std::int64_t id) {
  StreamEntry* entry = find(id);
  if (entry == nullptr) return 0;
  const std::string& s = entry->status;
  // Valid only as exactly three ASCII digits: "204" gives 204, while "2a4" or "2040" are invalid
  // and fail the request.
  const bool valid = s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) {
                       return c >= '0' && c <= '9';
                     });
  const int status = valid ? std::stoi(s) : 0;
  if (valid && status < 200) {
    // An informational head; the final one follows.
    entry->status.clear();
    entry->content_length.reset();
    entry->content_range.reset();
    return 0;
  }
  {
    std::lock_guard lock(entry->shared->mutex);
    if (entry->shared->head) return 0;  // trailers are not heads
    if (valid) {
      entry->shared->head = true;
      entry->shared->status = static_cast<std::uint16_t>(status);
      entry->shared->content_length = std::move(entry->content_length);
      entry->shared->content_range = std::move(entry->content_range);
    } else {
      // A final head with an unusable status fails the request.
      entry->shared->failed = true;
    }
  }
  entry->shared->event->notify();
  return 0;
}

int Connection::on_h3_end_stream(std::int64_t id) {
  StreamEntry* entry = find(id);
  if (entry == nullptr) return 0;
  {
    std::lock_guard lock(entry->shared->mutex);
    // ended is set only after a head; it tells the reader that the body is complete.
    if (entry->shared->head) {
      entry->shared->ended = true;
    } else {
      entry->shared->failed = true;  // the stream ended before a response head
    }
  }
  entry->shared->event->notify();
  return 0;
}

// Removes the entry and fails the request unless end_stream marked it ended; a stream no longer
// known is ignored.
int Connection::on_h3_stream_close(std::int64_t id, std::uint64_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // The shared state is moved out before the erase so that it can still be notified.
  std::shared_ptr<StreamShared> shared = std::move(it->second.shared);
  streams_.erase(it);
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->ended) shared->failed = true;
  }
  shared->event->notify();
  return 0;
}

int Connection::on_h3_stop_sending(std::int64_t id, std::uint64_t code) {
  // nghttp3 asks for our receiving side to stop; ngtcp2 sends STOP_SENDING with this code.
  if (ngtcp2_conn_shutdown_stream_read(conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::on_h3_reset_stream(std::int64_t id, std::uint64_t code) {
  // nghttp3 asks for our sending side to be reset with this code.
  if (ngtcp2_conn_shutdown_stream_write(conn_, id, code) != 0) {
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

}  // namespace quic::detail
