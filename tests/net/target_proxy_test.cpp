// URL reading, proxy settings and client building: no network.
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/proxy.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ParseHttpsUrl, ReadsOriginAndTarget) {
  struct Row {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* target;
  } rows[] = {
      {"https://zentrova.art/files/a.pdf", "zentrova.art", 443, "/files/a.pdf"},
      {"HTTPS://Pelm.Zentrova.ART", "pelm.zentrova.art", 443, "/"},
      {"https://zentrova.art?x=1", "zentrova.art", 443, "/?x=1"},
      {"https://zentrova.art:8443/a?b=c#frag", "zentrova.art", 8443, "/a?b=c"},
      {"https://127.0.0.1:9/x", "127.0.0.1", 9, "/x"},
      {"https://[::1]:9/x", "::1", 9, "/x"},
      {"https://zentrova.art:/x", "zentrova.art", 443, "/x"},
      {"https://zentrova.art/%ED%8C%8C%EC%9D%BC", "zentrova.art", 443, "/%ED%8C%8C%EC%9D%BC"},
  };
  for (const Row& row : rows) {
    auto target = net::parse_https_url(row.url);
    ASSERT_TRUE(target) << row.url;
    EXPECT_EQ(target->host, row.host) << row.url;
    EXPECT_EQ(target->port, row.port) << row.url;
    EXPECT_EQ(target->path_and_query, row.target) << row.url;
  }
}

TEST(ParseHttpsUrl, RefusesWhatARequestCannotCarry) {
  for (const char* url : {
           "http://zentrova.art/a",          // not TLS
           "https://",                       // no host
           "https:///a",                     // no host
           "https://user:pw@zentrova.art/",  // credentials
           "https://zentrova.art:0/",        // port 0
           "https://zentrova.art:65536/",    // port too large
           "https://zentrova.art:8x/",       // port not a number
           "https://zen trova.art/",         // space in host
           "https://zentrova.art\r\nX: y/",  // header injection through the host
           "https://zentrova.art/a b",       // space in path
           "https://zentrova.art/a\r\nX: y", // header injection through the path
           "https://zentrova.art/\xED\x8C\x8C",  // raw non-ASCII
           "https://[::1/",                  // unclosed bracket
           "https://[zentrova.art]/",        // brackets around a name
       }) {
    auto target = net::parse_https_url(url);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error(), net::Error::kUrl) << url;
  }
}

TEST(ParseProxyUrl, ReadsHostPortAndCredentials) {
  struct Row {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* authorization;
  } rows[] = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, ""},
      {"http://proxy.corp:3128/", "proxy.corp", 3128, ""},
      {"HTTP://Proxy.Corp", "proxy.corp", 80, ""},
      {"proxy.corp:8080", "proxy.corp", 8080, ""},
      {" 10.0.0.1:3128 ", "10.0.0.1", 3128, ""},
      {"http://[fd00::1]:3128", "fd00::1", 3128, ""},
      // user "al:ice" would be ambiguous; percent-encoding carries ':' and '@'
      {"http://alice:p%40ss@proxy.corp:3128", "proxy.corp", 3128, "Basic YWxpY2U6cEBzcw=="},
      {"http://alice@proxy.corp:3128", "proxy.corp", 3128, "Basic YWxpY2U6"},
  };
  for (const Row& row : rows) {
    auto proxy = net::parse_proxy_url(row.text);
    ASSERT_TRUE(proxy) << row.text;
    EXPECT_EQ(proxy->host, row.host) << row.text;
    EXPECT_EQ(proxy->port, row.port) << row.text;
    EXPECT_EQ(proxy->authorization, row.authorization) << row.text;
  }
  for (const char* text : {"socks5://proxy:1080", "https://proxy:443", "http://", "http://proxy:99999",
                           "http://a%zz@proxy:1", "http://pro xy:1"}) {
    EXPECT_FALSE(net::parse_proxy_url(text)) << text;
  }
}

net::ProxyConfig config_of(std::map<std::string, std::string> env) {
  auto config = net::ProxyConfig::from([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  if (!config) ADD_FAILURE() << "proxy settings refused";
  return config ? *config : *net::ProxyConfig::from([](const char*) -> const char* { return nullptr; });
}

TEST(ProxyConfig, LowerCaseVariablesWinAndEmptyMeansUnset) {
  auto lower = config_of({{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}});
  ASSERT_NE(lower.proxy_for("zentrova.art"), nullptr);
  EXPECT_EQ(lower.proxy_for("zentrova.art")->host, "lower");

  auto upper = config_of({{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}});
  ASSERT_NE(upper.proxy_for("zentrova.art"), nullptr);
  EXPECT_EQ(upper.proxy_for("zentrova.art")->host, "upper");

  EXPECT_EQ(config_of({}).proxy_for("zentrova.art"), nullptr);
  // http_proxy is for plain-HTTP requests; this client makes none.
  EXPECT_EQ(config_of({{"http_proxy", "http://p:1"}}).proxy_for("zentrova.art"), nullptr);

  auto refused = net::ProxyConfig::from([](const char* name) -> const char* {
    return std::string(name) == "https_proxy" ? "socks5://p:1" : nullptr;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), net::BuildError::kProxy);
}

TEST(ProxyConfig, NoProxyBypassesMatchingHosts) {
  struct Row {
    const char* no_proxy;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"zentrova.art", "zentrova.art", true},
      {"zentrova.art", "pelm.zentrova.art", true},
      {"zentrova.art", "notzentrova.art", false},
      {".zentrova.art", "zentrova.art", true},
      {"*.zentrova.art", "pelm.zentrova.art", true},
      {"ZENTROVA.art.", "Pelm.Zentrova.Art", true},
      {"example.org, zentrova.art ", "zentrova.art", true},
      {"example.org", "zentrova.art", false},
      {"*", "anything.example", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.200.3.4", true},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/40", "10.1.2.3", false},  // a prefix longer than the address is ignored
      {"", "zentrova.art", false},
      {",,", "zentrova.art", false},
  };
  for (const Row& row : rows) {
    auto config = config_of({{"https_proxy", "http://proxy:3128"}, {"no_proxy", row.no_proxy}});
    EXPECT_EQ(config.proxy_for(row.host) == nullptr, row.bypassed) << row.no_proxy << " / " << row.host;
  }
  // NO_PROXY counts when no_proxy is unset.
  auto upper = config_of({{"https_proxy", "http://proxy:3128"}, {"NO_PROXY", "zentrova.art"}});
  EXPECT_EQ(upper.proxy_for("zentrova.art"), nullptr);
}

TEST(HttpClientBuild, RefusesUnusableSettings) {
  // The environment of the test run must not decide the outcome.
  test_support::ScopedEnv no_lower("https_proxy", std::nullopt), no_upper("HTTPS_PROXY", std::nullopt);

  struct Row {
    const char* name;
    net::ClientSettings settings;
    net::BuildError error;
  } rows[] = {
      {"empty user agent", {.user_agent = ""}, net::BuildError::kUserAgent},
      {"user agent with CR LF", {.user_agent = "Pelm\r\nX-Evil: 1"}, net::BuildError::kUserAgent},
      {"trust store that fails", {.user_agent = "Pelm", .trust_store = [](ssl_ctx_st*) { return false; }},
       net::BuildError::kTrustStore},
      {"missing CA file", {.user_agent = "Pelm", .trust_store = net::trust_pem_file("/nonexistent/ca.pem")},
       net::BuildError::kTrustStore},
  };
  for (const Row& row : rows) {
    auto client = net::HttpClient::build(row.settings);
    ASSERT_FALSE(client) << row.name;
    EXPECT_EQ(client.error(), row.error) << row.name;
  }

  test_support::ScopedEnv bad_proxy("https_proxy", "socks5://127.0.0.1:1080");
  auto client = net::HttpClient::build({.user_agent = "Pelm"});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), net::BuildError::kProxy);
}

TEST(HttpClientGet, RefusesUnusableTargetsWithoutConnecting) {
  test_support::ScopedEnv no_lower("https_proxy", std::nullopt), no_upper("HTTPS_PROXY", std::nullopt);
  int resolved = 0;
  auto client = net::HttpClient::build({.user_agent = "Pelm", .resolver = [&](std::string_view, std::uint16_t) {
                                          ++resolved;
                                          return std::vector<boost::asio::ip::tcp::endpoint>{};
                                        }});
  ASSERT_TRUE(client);

  boost::asio::io_context io;
  auto error_of = [&](boost::asio::awaitable<base::Result<net::Response, net::Error>> get) {
    auto result = test_support::run_on(io, std::move(get));
    return result ? std::nullopt : std::optional(result.error());
  };
  EXPECT_EQ(error_of((*client)->get(std::string("ftp://zentrova.art/"))), net::Error::kUrl);
  for (const net::Target& target : {
           net::Target{.host = "zentrova.art", .port = 443, .path_and_query = "no-slash"},
           net::Target{.host = "zentrova.art\r\nX: y", .port = 443, .path_and_query = "/"},
           net::Target{.host = "", .port = 443, .path_and_query = "/"},
           net::Target{.host = "zentrova.art", .port = 443, .path_and_query = "/a\nb"},
           net::Target{.host = "zentrova.art", .port = 0, .path_and_query = "/"},
       }) {
    EXPECT_EQ(error_of((*client)->get(target)), net::Error::kUrl) << target.host << target.path_and_query;
  }
  EXPECT_EQ(resolved, 0);
}

}  // namespace
