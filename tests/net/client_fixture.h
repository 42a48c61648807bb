// What the client suites share: a client pointed at a loopback server through the resolver
// seam, and a GET read to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace net_test {

using namespace std::chrono_literals;

inline constexpr const char* kAgent = "Zentrova-Pelm-Test/1";

// A GET read to its end.
struct Fetched {
  std::optional<net::Error> error;  // set when get() failed
  unsigned status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
  net::BodyRead::Kind end = net::BodyRead::Kind::kFailed;  // how the body reading stopped
  std::size_t largest_chunk = 0;
};

inline boost::asio::awaitable<Fetched> read_all(net::Response& response) {
  Fetched out;
  out.status = response.status();
  out.length = response.body_length();
  for (;;) {
    auto read = co_await response.next();
    if (read.kind != net::BodyRead::Kind::kChunk) {
      out.end = read.kind;
      co_return out;
    }
    EXPECT_FALSE(read.bytes.empty());
    out.largest_chunk = std::max(out.largest_chunk, read.bytes.size());
    out.body += read.bytes;
  }
}

inline boost::asio::awaitable<Fetched> fetch(std::shared_ptr<net::HttpClient> client, net::Target target) {
  auto response = co_await client->get(std::move(target));
  if (!response) {
    Fetched failed;
    failed.error = response.error();
    co_return failed;
  }
  co_return co_await read_all(*response);
}

inline net::Target at(std::string host, std::string path = "/", std::uint16_t port = 443) {
  return net::Target{.host = std::move(host), .port = port, .path_and_query = std::move(path)};
}

class ClientTest : public ::testing::Test {
 protected:
  // Settings for a server on `port`: the test CA, every name sent to the server, and time-outs
  // far beyond any wait on loopback, however busy the machine (a case that waits one out on
  // purpose sets its own).
  static net::ClientSettings settings_for(std::uint16_t port) {
    return net::ClientSettings{
        .user_agent = kAgent,
        .connect_timeout = 20s,
        .read_timeout = 20s,
        .trust_store = net::trust_pem_file(test_support::test_pki().ca_cert),
        .resolver = test_support::loopback_resolver(port),
    };
  }

  static std::shared_ptr<net::HttpClient> build(const net::ClientSettings& settings) {
    auto client = net::HttpClient::build(settings);
    if (!client) {
      ADD_FAILURE() << "client not built: " << static_cast<int>(client.error());
      return nullptr;
    }
    return *client;
  }

  Fetched fetch_now(std::shared_ptr<net::HttpClient> client, net::Target target) {
    return test_support::run_on(io_, fetch(std::move(client), std::move(target)));
  }

  // Proxy settings of the machine running the tests must not reroute loopback requests.
  test_support::ScopedEnv lower_proxy_{"https_proxy", std::nullopt};
  test_support::ScopedEnv upper_proxy_{"HTTPS_PROXY", std::nullopt};
  test_support::ScopedEnv lower_no_proxy_{"no_proxy", std::nullopt};
  test_support::ScopedEnv upper_no_proxy_{"NO_PROXY", std::nullopt};
  boost::asio::io_context io_;
};

}  // namespace net_test
