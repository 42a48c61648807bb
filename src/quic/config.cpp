// The HTTP/3 client configuration, built once per process.
#include "src/quic/config_state.h"

#include <algorithm>

#include "src/quic/quic.h"

namespace quic {
namespace detail {

namespace {

// TLS 1.3 only; suites and groups in our order of preference. QUIC forbids the middlebox
// compatibility mode of TLS 1.3.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

bool offers_tls13(gnutls_priority_t priority) {
  const unsigned int* list = nullptr;
  const int n = gnutls_priority_protocol_list(priority, &list);
  return n > 0 && std::find(list, list + n, GNUTLS_TLS1_3) != list + n;
}

// QUIC protects its Initial packets with TLS_AES_128_GCM_SHA256, whatever the handshake picks.
bool offers_initial_suite(gnutls_priority_t priority) {
  const unsigned int* list = nullptr;
  const int n = gnutls_priority_cipher_list(priority, &list);
  return n > 0 && std::find(list, list + n, GNUTLS_CIPHER_AES_128_GCM) != list + n;
}

}  // namespace

ConfigState::~ConfigState() {
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

void TicketCache::put(const std::string& host, std::string ticket) {
  std::lock_guard lock(mutex_);
  auto it = by_host_.find(host);
  if (it == by_host_.end()) {
    if (by_host_.size() >= kHosts) by_host_.erase(by_host_.begin());
    it = by_host_.emplace(host, std::deque<std::string>{}).first;
  }
  it->second.push_back(std::move(ticket));
  if (it->second.size() > kPerHost) it->second.pop_front();
}

std::optional<std::string> TicketCache::take(const std::string& host) {
  std::lock_guard lock(mutex_);
  auto it = by_host_.find(host);
  if (it == by_host_.end()) return std::nullopt;
  // The newest ticket is the one most likely still accepted.
  std::string ticket = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) by_host_.erase(it);
  return ticket;
}

std::optional<QuicClientConfig> ConfigSlot::get() {
  std::call_once(once_, [this] { value_ = build_(); });
  return value_;
}

}  // namespace detail

std::optional<QuicClientConfig> build_quic_client_config(const QuicConfigOptions& options) {
  auto state = std::make_shared<detail::ConfigState>();
  if (gnutls_priority_init(&state->priority, detail::kPriority, nullptr) != GNUTLS_E_SUCCESS) {
    state->priority = nullptr;
    return std::nullopt;
  }
  if (!detail::offers_tls13(state->priority) || !detail::offers_initial_suite(state->priority)) {
    return std::nullopt;
  }
  if (gnutls_certificate_allocate_credentials(&state->credentials) != GNUTLS_E_SUCCESS) {
    state->credentials = nullptr;
    return std::nullopt;
  }
  if (options.trust.ca_file.empty()) {
    if (gnutls_certificate_set_x509_system_trust(state->credentials) < 0) return std::nullopt;
  } else {
    // A trust file that yields no certificate would make every connect fail: refuse it here.
    if (gnutls_certificate_set_x509_trust_file(state->credentials, options.trust.ca_file.c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
      return std::nullopt;
    }
  }
  return QuicClientConfig(std::move(state));
}

std::optional<QuicClientConfig> quic_client_config() {
  static detail::ConfigSlot slot([] { return build_quic_client_config(); });
  return slot.get();
}

}  // namespace quic
