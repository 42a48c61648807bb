// Downloads one file from Caddy on loopback with the client and with curl, alternately, and
// reports both rates and their ratio (client / curl). Caddy and both clients share the machine,
// so only the ratio of one run means anything.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "net/http_client.h"
#include "tests/support/caddy_server.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileSize = 64 * 1024 * 1024;

boost::asio::awaitable<std::size_t> download(std::shared_ptr<net::HttpClient> client, std::uint16_t port) {
  net::Target target{.host = "zentrova.art", .port = port, .path_and_query = "/file.bin"};
  auto response = co_await client->get(target);
  if (!response || response->status() != 200) co_return 0;
  std::size_t received = 0;
  for (;;) {
    auto read = co_await response->next();
    if (read.kind != net::BodyRead::Kind::kChunk) co_return read.kind == net::BodyRead::Kind::kEnd ? received : 0;
    received += read.bytes.size();
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void HttpClientAgainstCurl(benchmark::State& state) {
  test_support::TempDir site;
  test_support::write_file(site.path() / "file.bin", std::string(kFileSize, 'p'));
  auto caddy = test_support::CaddyServer::start(site.path());
  if (!caddy) {
    state.SkipWithError(caddy.error().c_str());
    return;
  }
  std::uint16_t port = (*caddy)->port();
  auto client = net::HttpClient::build({.user_agent = "Zentrova-Pelm-Bench",
                                        .trust_store = net::trust_pem_file(test_support::test_pki().ca_cert),
                                        .resolver = test_support::loopback_resolver(port)});
  if (!client) {
    state.SkipWithError("client not built");
    return;
  }
  std::string curl = "curl -s -o /dev/null --http1.1 --cacert " + test_support::test_pki().ca_cert +
                     " https://127.0.0.1:" + std::to_string(port) + "/file.bin";
  boost::asio::io_context io;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::size_t got = test_support::run_on(io, download(*client, port));
    ours += seconds_since(start);
    if (got != kFileSize) {
      state.SkipWithError("client download incomplete");
      return;
    }
    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    theirs += seconds_since(start);
  }
  double megabytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["client_MBps"] = megabytes / ours;
  state.counters["curl_MBps"] = megabytes / theirs;
  state.counters["ratio"] = theirs / ours;
}

BENCHMARK(HttpClientAgainstCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
