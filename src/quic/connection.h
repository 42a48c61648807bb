// One QUIC connection with HTTP/3 on top (ngtcp2 + nghttp3 + GnuTLS), and its UDP endpoint.
//
// Threading: everything of a Connection runs on its endpoint's strand, except the members marked
// "any thread". Readers on other strands see a request only through its StreamShared (guarded by
// its mutex, woken through its Event) and hand work back by posting onto the strand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "src/quic/event.h"
#include "src/quic/quic.h"
#include "src/quic/request.h"

namespace quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Owns the UDP socket of one connection attempt, bound to its family's unspecified address.
class Endpoint {
 public:
  // Absent when the socket cannot be created or bound.
  static std::shared_ptr<Endpoint> open(const boost::asio::any_io_executor& workers,
                                        const boost::asio::ip::udp::endpoint& remote);

  const Strand& strand() const { return strand_; }
  boost::asio::ip::udp::socket& socket() { return socket_; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }

 private:
  explicit Endpoint(Strand strand) : strand_(std::move(strand)), socket_(strand_) {}
  Strand strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
};

// What a request stream shares with its reader. Written by the connection's strand, read by the
// reader's, both under `mutex`.
struct StreamShared {
  std::mutex mutex;
  bool head = false;  // the final response head has arrived
  std::uint16_t status = 0;
  std::optional<std::string> content_length;  // first value of each header
  std::optional<std::string> content_range;
  std::deque<std::string> blocks;  // body bytes not yet taken by the reader
  std::uint64_t buffered = 0;      // their total
  std::uint64_t uncredited = 0;    // taken by the reader, not yet handed back to flow control
  bool ended = false;              // the body is complete
  bool failed = false;             // the stream or the connection failed before the end
  std::shared_ptr<Event> event = Event::create();
};

class Connection;

// What the TLS handshake settled, for diagnostics and tests.
struct TlsInfo {
  gnutls_protocol_t version = GNUTLS_VERSION_UNKNOWN;
  std::string alpn;
  std::string cipher;
  bool resumed = false;
};

// The reader's ownership of one request stream. Dropping it abandons the stream. Any thread, but
// one at a time.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Connection> connection, std::shared_ptr<StreamShared> shared,
               std::int64_t id)
      : connection_(std::move(connection)), shared_(std::move(shared)), id_(id) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) = delete;
  ~StreamHandle();

  StreamShared& shared() const { return *shared_; }
  // Hands `n` body bytes that the reader took back to the connection's flow control.
  void consumed(std::uint64_t n) const;

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<StreamShared> shared_;
  std::int64_t id_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connecting -> Open -> Closed, or Connecting -> Failed.
  enum class Phase { kConnecting, kOpen, kFailed, kClosed };

  // Any thread. Absent when the connection cannot be started (an immediate error).
  static std::shared_ptr<Connection> create(std::shared_ptr<Endpoint> endpoint,
                                            const QuicClientConfig& config,
                                            const std::string& server_name,
                                            const boost::asio::ip::udp::endpoint& remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Any thread.
  const Strand& strand() const { return strand_; }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  Event& phase_event() { return *phase_event_; }

  // Sends the first flight and spawns the driver task: the loop that reads the socket and feeds
  // the connection until it closes or is aborted. The handshake needs it, so it starts here and
  // the session keeps it as its driver.
  void start();
  // Closes with application error code 0 and an empty reason, then aborts the driver. Requests
  // still open fail.
  void close_by_owner();
  // Opens a request stream and submits the GET (head and end of request). Absent when the
  // connection is not open or the stream cannot be opened or the head not encoded.
  std::shared_ptr<StreamShared> submit(const GetRequest& request, std::int64_t* id);
  void credit(std::int64_t id, std::uint64_t n);
  TlsInfo tls_info() const;
  void abandon(std::int64_t id, const std::shared_ptr<StreamShared>& shared);

  // ngtcp2, nghttp3 and GnuTLS callbacks (strand only; called from inside the libraries).
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                     std::size_t len);
  int on_acked_stream_data(std::int64_t id, std::uint64_t len);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id);
  int on_extend_max_stream_data(std::int64_t id);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_rx_key(ngtcp2_crypto_level level);
  int on_new_token(const ngtcp2_vec* token);
  void on_session_ticket();
  int on_h3_data(std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_h3_deferred_consume(std::int64_t id, std::size_t consumed);
  int on_h3_header(std::int64_t id, std::int32_t token, nghttp3_rcbuf* name,
                   nghttp3_rcbuf* value);
  int on_h3_end_headers(std::int64_t id);
  int on_h3_end_stream(std::int64_t id);
  int on_h3_stream_close(std::int64_t id, std::uint64_t code);
  int on_h3_stop_sending(std::int64_t id, std::uint64_t code);
  int on_h3_reset_stream(std::int64_t id, std::uint64_t code);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  struct StreamEntry {
    std::shared_ptr<StreamShared> shared;
    bool abandoned = false;  // the reader is gone: body bytes are discarded and credited at once
    std::string status;      // of the head being received
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
  };

  Connection(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const ConfigState> config,
             std::string server_name, const boost::asio::ip::udp::endpoint& remote);
  bool init();
  static boost::asio::awaitable<void> drive(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Endpoint> endpoint);
  void on_readable();
  void on_timer(std::uint64_t generation);
  // Lets the transport act on its timers due by `now`; false when that ended the connection.
  bool handle_expiry(ngtcp2_tstamp now);
  void after_io();
  bool write();
  bool send_packet(const std::uint8_t* data, std::size_t len);
  void update_timer();
  bool setup_h3();
  void fail_with(int liberr);
  void send_close();
  void terminate();
  void set_phase(Phase phase);
  StreamEntry* find(std::int64_t id);

  std::shared_ptr<Endpoint> endpoint_;  // reset when the connection ends
  Strand strand_;
  std::shared_ptr<const ConfigState> config_;
  std::string server_name_;
  std::string verify_name_;  // server_name_ without IPv6 brackets; GnuTLS points into it
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  std::uint64_t armed_expiry_ = UINT64_MAX;

  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  bool h3_failed_ = false;
  bool handshake_confirmed_ = false;
  ngtcp2_connection_close_error last_error_{};
  bool error_set_ = false;
  bool terminated_ = false;

  std::atomic<Phase> phase_{Phase::kConnecting};
  std::shared_ptr<Event> phase_event_ = Event::create();

  std::unordered_map<std::int64_t, StreamEntry> streams_;
  std::unique_ptr<std::uint8_t[]> rx_buf_;  // one slot per datagram of a batch
  std::vector<std::uint8_t> tx_buf_;
  std::vector<std::uint8_t> pending_tx_;  // a packet the socket could not take yet
};

}  // namespace quic::detail
