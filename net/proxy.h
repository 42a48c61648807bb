// The proxy settings of the environment: an HTTP proxy reached through CONNECT for https
// requests, and the hosts that bypass it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace net {

struct ProxyServer {
  std::string host;           // DNS name in lower case or IP literal without brackets
  std::uint16_t port = 80;
  std::string authorization;  // "Basic ..." when the proxy URL carried user information, else empty
};

class ProxyConfig {
 public:
  // Looks a variable up; null when it is unset.
  using Lookup = std::function<const char*(const char* name)>;

  // Reads https_proxy / HTTPS_PROXY and no_proxy / NO_PROXY through `lookup`.
  static base::Result<ProxyConfig, BuildError> from(const Lookup& lookup);
  // The same, from the process environment.
  static base::Result<ProxyConfig, BuildError> from_environment();

  // The proxy to tunnel through for this host, or none for a direct connection.
  const ProxyServer* proxy_for(std::string_view host) const;

 private:
  struct Network {  // an address range of no_proxy ("10.0.0.0/8", "::1")
    std::vector<unsigned char> bytes;
    unsigned prefix = 0;
  };
  bool bypassed(std::string_view host) const;

  std::optional<ProxyServer> proxy_;
  bool bypass_all_ = false;
  std::vector<std::string> bypass_domains_;
  std::vector<Network> bypass_networks_;
};

// Reads "http://[user[:password]@]host[:port][/]" or "host[:port]"; none when the text is not
// such a proxy address.
std::optional<ProxyServer> parse_proxy_url(std::string_view text);

}  // namespace net
