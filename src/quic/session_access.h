// The module's own access to a QuicSession's parts.
#pragma once

#include <memory>

#include "src/quic/connection.h"
#include "src/quic/event.h"
#include "src/quic/quic.h"

namespace quic::detail {

struct SessionAccess {
  static QuicSession make(std::shared_ptr<Connection> connection,
                          std::shared_ptr<Endpoint> endpoint) {
    return QuicSession(std::move(connection), std::move(endpoint));
  }
  // The request sender; a copy is a request's own duplicate. Null once the session was moved.
  static const std::shared_ptr<Connection>& sender(const QuicSession& session) {
    return session.connection_;
  }
  // What the session's TLS handshake settled; read on the session's strand.
  static boost::asio::awaitable<std::optional<TlsInfo>> tls_info(const QuicSession& session) {
    auto connection = session.connection_;
    return run_on<TlsInfo>(connection->strand(), [connection] { return connection->tls_info(); });
  }
};

}  // namespace quic::detail
