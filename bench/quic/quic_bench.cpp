// Throughput of the HTTP/3 client: 100 MiB in four ranged parts over one session against Caddy
// on loopback, beside ngtcp2's example client (gtlsclient) fetching the same 100 MiB as four
// streams on one connection from the same server in the same run. Prints MB/s and CPU seconds of
// each, and our client's ratios. Run it by hand: quic_bench [rounds] [pelm|gtlsclient]
// (naming one client runs only that one, for profiling).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/quic/quic.h"
#include "tests/quic/test_runtime.h"
#include "tests/support/caddy_server.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "zentrova.art";  // a name the test certificate lists
constexpr std::uint64_t kSize = 100ull * 1024 * 1024;
// Each part is 26214400 bytes; kSize divides by 4 exactly, so the four parts cover the file with
// no remainder.
constexpr std::uint64_t kPart = kSize / 4;

struct Sample {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads one ranged part to its end; yields the byte count, or 0 on any failure.
asio::awaitable<std::uint64_t> fetch(const quic::QuicSession& session, std::string url,
                                     quic::ByteRange range) {
  auto response = co_await quic::h3_get(session, url, "Zentrova-Pelm/1.16.1", range);
  // Only 206 counts as success; any other status yields 0, so the total cannot reach kSize.
  if (!response || response->status != 206) co_return 0;
  std::uint64_t n = 0;
  // Counts body bytes until the stream reports its end; a failure at any point discards the count.
  for (;;) {
    auto r = co_await response->stream->next();
    if (r.kind == net::BodyRead::Kind::kFailed) co_return 0;
    if (r.kind == net::BodyRead::Kind::kEnd) co_return n;
    n += r.bytes.size();
  }
}

// The CPU figure is the whole process's rusage difference, so it includes every runtime thread
// working during the download.
Sample run_ours(quic_test::TestRuntime& rt, const test_support::CaddyServer& caddy,
                const quic::QuicClientConfig& config) {
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  auto bytes = rt.run([&]() -> asio::awaitable<std::uint64_t> {
    auto session = co_await quic::connect_h3(
        rt.runtime(quic_test::loopback_resolver(caddy.port())), kHost, 443, config);
    if (!session) co_return 0;
    const std::string url = std::string("https://") + kHost + "/big.bin";
    // part(i) is an inclusive range, e.g. part(3) is bytes 78643200 to 104857599.
    auto part = [&](std::uint64_t i) { return quic::ByteRange{i * kPart, (i + 1) * kPart - 1}; };
    // The && operator runs all four fetches concurrently on the one session and yields their four
    // counts.
    auto [a, b, c, d] = co_await (fetch(*session, url, part(0)) && fetch(*session, url, part(1)) &&
                                  fetch(*session, url, part(2)) && fetch(*session, url, part(3)));
    co_return a + b + c + d;
  }(), std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  // The sample is ok only when a result arrived within the 120 seconds and the four counts add up
  // to exactly kSize.
  return Sample{seconds, cpu_seconds(after) - cpu_seconds(before), bytes && *bytes == kSize};
}

// Runs gtlsclient as a child process fetching the four part files; wait4 reports that child's own
// CPU use.
Sample run_peer(const test_support::CaddyServer& caddy) {
  const std::string port = std::to_string(caddy.port());
  std::vector<std::string> args = {"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                   "--exit-on-all-streams-close", "--max-data=16M",
                                   "--max-stream-data-bidi-local=16M", "localhost", port};
  for (int i = 0; i < 4; ++i) {
    args.push_back("https://localhost:" + port + "/part" + std::to_string(i) + ".bin");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // If exec fails the child exits with 127, so the nonzero status marks the sample as failed.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Sample{seconds, cpu_seconds(usage), WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Picks the upper middle for even sizes, e.g. {1,2,3,4} gives 3; callers must pass a non-empty
// vector.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round; a non-numeric argument reads as 0 and becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  test_support::TempDir site;
  const std::string big = test_support::pseudo_random_bytes(kSize, 3);
  test_support::write_file(site.path() / "big.bin", big);
  // The part files are the four quarter slices of big.bin, so both clients fetch the same bytes.
  for (int i = 0; i < 4; ++i) {
    test_support::write_file(site.path() / ("part" + std::to_string(i) + ".bin"),
                             big.substr(i * kPart, kPart));
  }
  auto started = test_support::CaddyServer::start(site.path());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  const test_support::CaddyServer& caddy = **started;
  quic::QuicConfigOptions options;
  options.trust.ca_file = test_support::test_pki().ca_cert;
  const auto config = quic::build_quic_client_config(options);
  if (!config) return 1;

  quic_test::TestRuntime rt(4);
  std::vector<double> ours_mbs, ours_cpu, peer_mbs, peer_cpu;
  const double mb = static_cast<double>(kSize) / 1e6;
  for (int round = 0; round < rounds; ++round) {
    // Alternate who goes first, so that neither always meets a warm or a cold server.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 starts with ours, round 1 with gtlsclient, and so on alternately.
      const bool our_turn = (round + turn) % 2 == 0;
      if (!only.empty() && only != (our_turn ? "pelm" : "gtlsclient")) continue;
      const Sample s = our_turn ? run_ours(rt, caddy, *config) : run_peer(caddy);
      if (!s.ok) {
        std::fprintf(stderr, "%s failed in round %d\n", our_turn ? "pelm" : "gtlsclient", round);
        return 1;
      }
      (our_turn ? ours_mbs : peer_mbs).push_back(mb / s.seconds);
      (our_turn ? ours_cpu : peer_cpu).push_back(s.cpu);
      std::printf("round %d %-10s %8.1f MB/s %6.2f CPU-s\n", round,
                  our_turn ? "pelm" : "gtlsclient", mb / s.seconds, s.cpu);
    }
  }
  // When only one client was run, one list is empty and no comparison is printed.
  if (ours_mbs.empty() || peer_mbs.empty()) return 0;
  const double om = median(ours_mbs), oc = median(ours_cpu);
  const double pm = median(peer_mbs), pc = median(peer_cpu);
  std::printf("\n100 MiB, 4 streams on one connection, median of %d rounds\n", rounds);
  std::printf("pelm (4 ranged parts)  %8.1f MB/s %6.2f CPU-s\n", om, oc);
  std::printf("gtlsclient (4 files)   %8.1f MB/s %6.2f CPU-s\n", pm, pc);
  // A throughput ratio above 1 means ours was faster; a CPU ratio above 1 means ours used more
  // CPU.
  std::printf("ratio pelm/gtlsclient  throughput %.2f  CPU %.2f\n", om / pm, oc / pc);
  return 0;
}
