// A whole download, the command's body from the checks to the finalised file, against the usual
// peers on the same Caddy in the same run: curl and aria2 over HTTP/1.1, ngtcp2's example client
// over HTTP/3. Caddy and every client share the machine, so only the ratios of one run mean
// anything (ratio = peer's time / our time; above 1 we are faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/fetch/download_url.h"
#include "src/fetch/fetch.h"
#include "tests/support/caddy_server.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 100 * 1024 * 1024;
const std::string kToken = "benchmarkfiletoken00";
const std::string kPath = "/pelm-api/api/v1/storage/download/" + kToken;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Caddy with the file, the runtime the downloads run on, and the seams that send the download
// hosts to Caddy and trust the test CA.
class Bench {
 public:
  bool start(std::string* why) {
    std::filesystem::create_directories((site_.path() / kPath.substr(1)).parent_path());
    test_support::write_file(site_.path() / kPath.substr(1), std::string(kFileSize, 'p'));
    auto caddy = test_support::CaddyServer::start(site_.path());
    if (!caddy) {
      *why = caddy.error();
      return false;
    }
    caddy_ = std::move(*caddy);
    const std::uint16_t port = caddy_->port();
    for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { io_.run(); });

    fetch::HttpClientOptions options;
    options.trust_store = net::trust_pem_file(test_support::test_pki().ca_cert);
    options.resolver = test_support::loopback_resolver(port);
    slot_ = std::make_unique<fetch::HttpClientSlot>(options);

    env_.files = &platform::system_files();
    env_.blocking = pool_.get_executor();
    env_.quic = quic::QuicRuntime(
        io_.get_executor(), pool_.get_executor(),
        [port](const std::string&, std::uint16_t) -> std::optional<std::vector<asio::ip::udp::endpoint>> {
          return std::vector<asio::ip::udp::endpoint>{{asio::ip::make_address_v4("127.0.0.1"), port}};
        });
    env_.quic_config = [] {
      return quic::build_quic_client_config({.trust = {.ca_file = test_support::test_pki().ca_cert}});
    };
    return true;
  }

  ~Bench() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.join();
  }

  std::uint16_t port() const { return caddy_->port(); }
  const std::filesystem::path& folder() const { return downloads_.path(); }

  // One download through the command body; true when the whole file arrived.
  bool ours(const std::string& host) {
    quic::lock_last_quic_failure().value().reset();
    fetch::FetchDownloadArgs args;
    args.id = "bench";
    args.url = "https://" + host + kPath;
    args.name = "ours.bin";
    args.size = kFileSize;
    args.on_progress = [](std::string) { return true; };
    args.owner_label = "main";
    fetch::FetchDownloadContext context{&active_, &saved_, downloads_.path(), slot_.get(), &env_};
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    asio::co_spawn(
        asio::make_strand(io_),
        [done, args = std::move(args), context]() mutable -> asio::awaitable<void> {
          auto got = co_await fetch::fetch_download(std::move(args), context);
          bool ok = got.ok();
          if (ok) std::filesystem::remove(*got);
          done->set_value(ok);
        },
        [done](std::exception_ptr e) {
          if (e) done->set_value(false);
        });
    return answer.get();
  }

  bool run(const std::string& command) {
    const bool ok = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(downloads_.path(), ignored)) {
      std::filesystem::remove_all(e.path(), ignored);
    }
    return ok;
  }

 private:
  test_support::TempDir site_;
  test_support::TempDir downloads_;
  std::unique_ptr<test_support::CaddyServer> caddy_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> workers_;
  asio::thread_pool pool_{4};
  std::unique_ptr<fetch::HttpClientSlot> slot_;
  fetch::TransferEnv env_;
  fetch::ActiveDownloads active_;
  downloads::SavedDownloads saved_;
};

struct Peer {
  std::string name;
  std::string command;
  double seconds = 0;
};

// The peers' commands, given Caddy's port and the folder to write into.
using MakePeers = std::vector<Peer> (*)(std::uint16_t port, const std::string& folder);

// Downloads the file from `host` with the command body and with every peer, in turn, once per
// iteration, and reports each rate and each peer's ratio.
void compare(benchmark::State& state, const std::string& host, MakePeers make_peers) {
  Bench bench;
  std::string why;
  if (!bench.start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<Peer> peers = make_peers(bench.port(), bench.folder().string());
  // One untimed round first, so that nobody pays for a cold start: Caddy's first read of the
  // file, our first client and HTTP/3 configuration.
  bool warm = bench.ours(host);
  for (auto& peer : peers) warm = bench.run(peer.command) && warm;
  if (!warm) {
    state.SkipWithError("the warm-up round failed");
    return;
  }
  double ours = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!bench.ours(host)) {
      state.SkipWithError("our download failed");
      return;
    }
    ours += seconds_since(start);
    for (auto& peer : peers) {
      start = Clock::now();
      if (!bench.run(peer.command)) {
        state.SkipWithError((peer.name + " failed").c_str());
        return;
      }
      peer.seconds += seconds_since(start);
    }
  }
  const double megabytes =
      static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = megabytes / ours;
  for (const auto& peer : peers) {
    state.counters[peer.name + "_MBps"] = megabytes / peer.seconds;
    state.counters[peer.name + "_ratio"] = peer.seconds / ours;
  }
}

std::string url_at(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port) + kPath;
}

// The product's server host: HTTP/1.1, one request. aria2 once with one connection and once
// with four ranged ones, the most a download of ours uses.
std::vector<Peer> http1_peers(std::uint16_t port, const std::string& dir) {
  const std::string ca = test_support::test_pki().ca_cert;
  const std::string url = url_at(port);
  return {
      {"curl", "curl -s --http1.1 --cacert " + ca + " -o " + dir + "/curl.bin " + url},
      {"aria2", "aria2c -q --ca-certificate=" + ca + " --file-allocation=none -d " + dir +
                    " -o aria2.bin " + url},
      {"aria2x4", "aria2c -q -x4 -s4 -k1M --ca-certificate=" + ca +
                      " --file-allocation=none -d " + dir + " -o aria2x4.bin " + url},
  };
}

// The maker's web domain: HTTP/3 in four ranged parts on one connection. ngtcp2's example client
// cannot ask for ranges, so it fetches the whole file on one stream.
std::vector<Peer> http3_peers(std::uint16_t port, const std::string& dir) {
  return {
      {"ngtcp2", "gtlsclient -q --exit-on-all-streams-close --sni=" +
                     std::string(fetch::ALLOWED_DOWNLOAD_HOSTS[0]) + " --download=" + dir +
                     " 127.0.0.1 " + std::to_string(port) + " https://" +
                     std::string(fetch::ALLOWED_DOWNLOAD_HOSTS[0]) + kPath},
  };
}

void Http1AgainstCurlAndAria2(benchmark::State& state) {
  compare(state, std::string(fetch::ALLOWED_DOWNLOAD_HOSTS[1]), http1_peers);
}

void Http3AgainstNgtcp2Client(benchmark::State& state) {
  compare(state, std::string(fetch::ALLOWED_DOWNLOAD_HOSTS[0]), http3_peers);
}

}  // namespace

BENCHMARK(Http1AgainstCurlAndAria2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Http3AgainstNgtcp2Client)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
