// The shared, immutable part of a QuicClientConfig and its two in-memory caches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>

#include "src/quic/quic.h"

namespace quic::detail {

// Single-use secrets kept per server name: TLS session tickets and QUIC address-validation tokens.
// Each is handed out once (both are meant to be used by one connection only). Bounded, so that a
// process that talks to many hosts does not grow without end. Thread-safe.
class TicketCache {
 public:
  static constexpr std::size_t kPerHost = 4;
  static constexpr std::size_t kHosts = 32;

  void put(const std::string& host, std::string ticket);
  std::optional<std::string> take(const std::string& host);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::string>> by_host_;
};

// Transport values that differ from the QUIC library's defaults or must be stated.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::seconds keep_alive{10};
  std::uint64_t stream_window = 16 * 1024 * 1024;
  std::uint64_t connection_window = 16 * 1024 * 1024;
  // The server opens its control and two QPACK streams; the library's default allows none.
  std::uint64_t max_streams_uni = 100;
};

struct ConfigState {
  ConfigState() = default;
  ConfigState(const ConfigState&) = delete;
  ConfigState& operator=(const ConfigState&) = delete;
  ~ConfigState();

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  TransportSettings transport;
  mutable TicketCache sessions;  // TLS resumption data
  mutable TicketCache tokens;    // NEW_TOKEN tokens
};

// A process-wide slot filled once by `build`; concurrent first callers wait for that one build,
// and its outcome (absent included) is final.
class ConfigSlot {
 public:
  explicit ConfigSlot(std::function<std::optional<QuicClientConfig>()> build)
      : build_(std::move(build)) {}
  std::optional<QuicClientConfig> get();

 private:
  std::function<std::optional<QuicClientConfig>()> build_;
  std::once_flag once_;
  std::optional<QuicClientConfig> value_;
};

}  // namespace quic::detail
