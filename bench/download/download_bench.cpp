// The download road as the program runs it, beside the usual peers on one Caddy in one run.
//
// Ours is fetch_download on the runtime the program builds, into a real Downloads folder, with a
// file of random bytes whose SHA-256 is checked after every download. The peers fetch the same
// file from the same Caddy: over HTTP/1.1 `curl -o file`, `curl -o /dev/null` and
// `aria2c -x4 -s4`; over HTTP/3 ngtcp2's example client `gtlsclient` (one stream: it cannot ask
// for ranges). Each round runs ours and every peer once, taking turns at going first; wall time,
// CPU time (user + system) and peak RSS are taken for each, and Caddy's CPU time and the idle
// time of the usable cores over the same download (on a loopback the two ends share the kernel's
// work, so it can move between them; on few cores a road can lose by leaving them idle).
// Caddy and every client share the machine, so only the ratios of one run mean anything.
//
//   download_bench [--size 64M|256M|1G[,...]] [--pairs N] [--road http1|http3|both] [--no-pinned]
//
// With several sizes each is measured in turn (time should grow linearly). Unless --no-pinned,
// the whole run is repeated under `taskset -c 0,1`. The last lines are the ratios of medians,
// ours divided by the peer's:
//   http1 wall <ratio> cpu <ratio> vs curl-file
//   http3 wall <ratio> cpu <ratio> vs gtlsclient
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>

#include "platform/files.h"
#include "src/fetch/download_url.h"
#include "src/fetch/fetch.h"
#include "src/lib/environment.h"
#include "tests/support/caddy_server.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/temp_dir.h"
#include "trellis/runtime.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kToken = "benchmarkfiletoken00";
const std::string kPath = "/pelm-api/api/v1/storage/download/" + kToken;

struct Options {
  std::vector<std::uint64_t> sizes{1ull << 30};
  int pairs = 5;
  std::string road = "both";
  bool pinned = true;
  bool ours_only = false;   // for profiling: no peers
  bool child = false;       // a run the top-level run started: measure, do not start others
  std::string pass;         // the label a child run reports under
  std::string result_file;  // where a child run leaves its ratio lines
};

std::optional<std::uint64_t> parse_size(std::string text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = 1ull << 10; break;
      case 'M': unit = 1ull << 20; break;
      case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.pop_back();
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text) * unit;
}

std::string size_text(std::uint64_t size) {
  if (size % (1ull << 30) == 0) return std::to_string(size >> 30) + " GiB";
  if (size % (1ull << 20) == 0) return std::to_string(size >> 20) + " MiB";
  return std::to_string(size) + " B";
}

// ---- measuring -----------------------------------------------------------------------------

struct Sample {
  double wall = 0;
  double cpu = 0;
  double rss_mib = 0;  // ours: growth of the peak during the download; a peer: its peak
  double server_cpu = 0;  // Caddy's, over the same download
  double idle = 0;        // idle time of the cores the run may use, summed, over the download
};

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

double seconds_of_ticks(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// User + system CPU of another process so far, from /proc/<pid>/stat.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  return seconds_of_ticks(ticks);
}

// Idle time (idle + iowait) so far of the cores this process may run on, summed.
double allowed_idle() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  std::ifstream in("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(in, line)) {
    unsigned cpu = 0;
    unsigned long long user, nice, system, idle, iowait;
    if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                    &idle, &iowait) == 6 &&
        cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mask)) {
      ticks += static_cast<double>(idle + iowait);
    }
  }
  return seconds_of_ticks(ticks);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return 0;
}

// Sets the peak RSS back to the current RSS, so that the peak afterwards is this run's.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char byte[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Random bytes (not compressible, not constant), written in blocks so that the bench itself
// stays small.
void write_random_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {  // splitmix64
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void empty_folder(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
}

// Starts the peers from a small process forked at the beginning, while this one is small: a
// child's peak RSS counts the memory of the process that forked it, up to its exec.
class Launcher {
 public:
  Launcher() {
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(requests[1]);
      close(answers[0]);
      serve(requests[0], answers[1]);
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
  }
  ~Launcher() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs a peer and waits for it; nothing when it failed.
  std::optional<Sample> run(const std::vector<std::string>& args) {
    std::string request;
    for (const auto& a : args) request.append(a).push_back('\0');
    const std::uint32_t n = static_cast<std::uint32_t>(request.size());
    if (!put(to_, &n, sizeof n) || !put(to_, request.data(), n)) return std::nullopt;
    Answer answer{};
    if (!get(from_, &answer, sizeof answer) || !answer.ok) return std::nullopt;
    return answer.sample;
  }

 private:
  struct Answer {
    bool ok;
    Sample sample;
  };

  static bool put(int fd, const void* data, std::size_t n) {
    return write(fd, data, n) == static_cast<ssize_t>(n);
  }
  static bool get(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  [[noreturn]] static void serve(int in, int out) {
    for (;;) {
      std::uint32_t n = 0;
      if (!get(in, &n, sizeof n)) _exit(0);
      std::string request(n, '\0');
      if (!get(in, request.data(), n)) _exit(0);
      std::vector<char*> argv;
      for (std::size_t at = 0; at < request.size(); at = request.find('\0', at) + 1) {
        argv.push_back(request.data() + at);
      }
      argv.push_back(nullptr);
      Answer answer{};
      const auto start = Clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        answer.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        answer.sample.wall = std::chrono::duration<double>(Clock::now() - start).count();
        answer.sample.cpu = cpu_of(usage);
        answer.sample.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
      }
      if (!put(out, &answer, sizeof answer)) _exit(0);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// ---- our road ------------------------------------------------------------------------------

// Caddy with the file, the program's runtime and the seams that send the download hosts to Caddy
// and trust the test CA; nothing else differs from the product.
class Road {
 public:
  Road(std::uint16_t port, fs::path downloads) : downloads_(std::move(downloads)) {
    fetch::HttpClientOptions options;
    options.trust_store = net::trust_pem_file(test_support::test_pki().ca_cert);
    options.resolver = test_support::loopback_resolver(port);
    slot_ = std::make_unique<fetch::HttpClientSlot>(options);

    env_ = *lib::transfer_env(trellis::runtime(), platform::system_files());
    env_.quic.resolver = [port](const std::string&, std::uint16_t) {
      return std::optional<std::vector<asio::ip::udp::endpoint>>(
          std::vector<asio::ip::udp::endpoint>{{asio::ip::make_address_v4("127.0.0.1"), port}});
    };
    // Built once, as the program's is.
    static const auto config =
        quic::build_quic_client_config({.trust = {.ca_file = test_support::test_pki().ca_cert}});
    env_.quic_config = [] { return config; };
  }

  // One download through the command body; the final path, or the error text.
  base::Result<std::string, std::string> download(const std::string& host, std::uint64_t size) {
    // A failed HTTP/3 attempt must not send the next round to HTTP/1.1 unseen.
    quic::lock_last_quic_failure().value().reset();
    fetch::FetchDownloadArgs args;
    args.id = "bench";
    args.url = "https://" + host + kPath;
    args.name = "ours.bin";
    args.size = size;
    args.on_progress = [](std::string) { return true; };
    args.owner_label = "main";
    fetch::FetchDownloadContext context{&active_, &saved_, downloads_, slot_.get(), &env_};
    auto done = std::make_shared<std::promise<base::Result<std::string, std::string>>>();
    auto answer = done->get_future();
    trellis::runtime().spawn(task(done, std::move(args), context));
    return answer.get();
  }

 private:
  static asio::awaitable<void> task(
      std::shared_ptr<std::promise<base::Result<std::string, std::string>>> done,
      fetch::FetchDownloadArgs args, fetch::FetchDownloadContext context) {
    auto got = co_await fetch::fetch_download(std::move(args), std::move(context));
    done->set_value(std::move(got));
  }

  fs::path downloads_;
  std::unique_ptr<fetch::HttpClientSlot> slot_;
  fetch::TransferEnv env_;
  fetch::ActiveDownloads active_;
  downloads::SavedDownloads saved_;
};

struct Client {
  std::string name;
  std::vector<std::string> args;  // empty: ours
  fs::path output;                // checked after each run; empty: nothing to check
  std::vector<Sample> samples;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double min = 0, med = 0, max = 0;
};

Figures figures(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.*field);
  return {*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

// Measures one road at one size; the ratio line, or nothing when a run failed.
std::optional<std::string> measure(const Options& options, const std::string& road, std::uint64_t size,
                                   const test_support::CaddyServer& caddy, Road& ours, Launcher& launcher,
                                   const fs::path& downloads, const std::string& expected) {
  const std::string ca = test_support::test_pki().ca_cert;
  const std::string port = std::to_string(caddy.port());
  const std::string dir = downloads.string();
  const std::string url = "https://127.0.0.1:" + port + kPath;
  const bool http3 = road == "http3";
  const std::string host(fetch::ALLOWED_DOWNLOAD_HOSTS[http3 ? 0 : 1]);

  std::vector<Client> clients;
  clients.push_back({"ours", {}, {}, {}});
  if (options.ours_only) {
  } else if (http3) {
    clients.push_back({"gtlsclient",
                       {"gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                        "--exit-on-all-streams-close", "--max-data=16M",
                        "--max-stream-data-bidi-local=16M", "--sni=" + host, "--download=" + dir,
                        "127.0.0.1", port, "https://" + host + kPath},
                       downloads / kToken,
                       {}});
  } else {
    clients.push_back({"curl-file",
                       {"curl", "-s", "--http1.1", "--cacert", ca, "-o", dir + "/curl.bin", url},
                       downloads / "curl.bin",
                       {}});
    clients.push_back(
        {"curl-null", {"curl", "-s", "--http1.1", "--cacert", ca, "-o", "/dev/null", url}, {}, {}});
    // As curl-file, then the file brought to disk, as a download of ours ends.
    clients.push_back({"curl+sync",
                       {"sh", "-c",
                        "curl -s --http1.1 --cacert " + ca + " -o " + dir + "/curls.bin " + url +
                            " && sync " + dir + "/curls.bin"},
                       downloads / "curls.bin",
                       {}});
    clients.push_back({"aria2c-x4",
                       {"aria2c", "-q", "-x4", "-s4", "-k1M", "--ca-certificate=" + ca,
                        "--file-allocation=none", "--allow-overwrite=true", "-d", dir, "-o",
                        "aria2.bin", url},
                       downloads / "aria2.bin",
                       {}});
  }

  // Our growth is the peak during a download over the RSS just before it. The first, untimed
  // download's is shown apart: it also pages in the TLS library and builds what later downloads
  // reuse (the client, its configuration, thread caches).
  double first_growth = 0;
  auto run_one = [&](Client& c, bool timed) -> bool {
    empty_folder(downloads);
    std::optional<Sample> sample;
    fs::path output = c.output;
    const double server_before = process_cpu(caddy.pid());
    const double idle_before = allowed_idle();
    if (c.args.empty()) {
      reset_peak_rss();
      const double rss_before = status_kib("VmRSS");
      const double cpu_before = self_cpu();
      const auto start = Clock::now();
      auto got = ours.download(host, size);
      Sample s;
      s.wall = std::chrono::duration<double>(Clock::now() - start).count();
      s.cpu = self_cpu() - cpu_before;
      s.rss_mib = (status_kib("VmHWM") - rss_before) / 1024.0;
      if (!got) {
        std::fprintf(stderr, "ours failed: %s\n", got.error().c_str());
        return false;
      }
      output = *got;
      sample = s;
      if (!timed) first_growth = s.rss_mib;
    } else {
      sample = launcher.run(c.args);
      if (!sample) {
        std::fprintf(stderr, "%s failed\n", c.name.c_str());
        return false;
      }
    }
    // Taken before the SHA-256 check, which belongs to no download.
    sample->server_cpu = process_cpu(caddy.pid()) - server_before;
    sample->idle = allowed_idle() - idle_before;
    if (!output.empty()) {
      const std::string sum = sha256_of_file(output);
      if (sum != expected) {
        std::fprintf(stderr, "%s: wrong SHA-256 %s\n", c.name.c_str(), sum.c_str());
        return false;
      }
    }
    if (timed) c.samples.push_back(*sample);
    return true;
  };

  // An untimed round first: Caddy's first read of the file, our first client and configuration.
  for (auto& c : clients) {
    if (!run_one(c, false)) return std::nullopt;
  }
  for (int pair = 0; pair < options.pairs; ++pair) {
    // Take turns at going first, so that nobody always meets a warm or a cold server.
    std::vector<Client*> order;
    for (auto& c : clients) order.push_back(&c);
    if (pair % 2) std::reverse(order.begin(), order.end());
    for (Client* c : order) {
      if (!run_one(*c, true)) return std::nullopt;
    }
  }
  empty_folder(downloads);
  // Nothing of ours may keep running once the downloads are done.
  const double quiet_before = self_cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_cpu = self_cpu() - quiet_before;

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("\n%s%s, %s, %d rounds (min / median / max)\n", options.pass.c_str(), road.c_str(),
              size_text(size).c_str(), options.pairs);
  std::printf("  %-11s %26s %23s %9s %9s %9s %9s\n", "client", "wall s", "cpu s", "Caddy s",
              "idle s", "MB/s", "RSS MiB");
  for (const auto& c : clients) {
    const Figures w = figures(c.samples, &Sample::wall);
    const Figures u = figures(c.samples, &Sample::cpu);
    const Figures r = figures(c.samples, &Sample::rss_mib);
    const Figures sv = figures(c.samples, &Sample::server_cpu);
    const Figures id = figures(c.samples, &Sample::idle);
    std::printf("  %-11s %8.3f %8.3f %8.3f  %7.3f %7.3f %7.3f %9.3f %9.3f %9.1f %9.1f%s\n",
                c.name.c_str(), w.min, w.med, w.max, u.min, u.med, u.max, sv.med, id.med,
                mb / w.med, r.max,
                c.args.empty() ? " (growth)" : " (peak)");
  }
  std::printf("  ours, first download: RSS growth %.1f MiB; CPU in the second after the last: %.3f s\n",
              first_growth, idle_cpu);
  const Client& self = clients.front();
  // The ratios of minimums beside those of medians: a machine whose memory goes back to its host
  // now and then makes single runs of anyone several times slower, and the minimums show that.
  const Figures own_wall = figures(self.samples, &Sample::wall);
  const Figures own_cpu = figures(self.samples, &Sample::cpu);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    const Figures w = figures(clients[i].samples, &Sample::wall);
    const Figures u = figures(clients[i].samples, &Sample::cpu);
    std::printf("  ours / %-11s wall %.2f cpu %.2f   minimums: wall %.2f cpu %.2f\n",
                clients[i].name.c_str(), own_wall.med / w.med, own_cpu.med / u.med,
                own_wall.min / w.min, own_cpu.min / u.min);
  }
  if (clients.size() < 2) return road + " ours only";
  const Figures pw = figures(clients[1].samples, &Sample::wall);
  const Figures pc = figures(clients[1].samples, &Sample::cpu);
  char line[160];
  std::snprintf(line, sizeof line, "%s wall %.2f cpu %.2f vs %s", road.c_str(), own_wall.med / pw.med,
                own_cpu.med / pc.med, clients[1].name.c_str());
  return std::string(line);
}

// One pass: every size and road in this process.
int run_pass(const Options& options) {
  Launcher launcher;
  std::vector<std::string> lines;
  for (std::uint64_t size : options.sizes) {
    test_support::TempDir site;
    test_support::TempDir home;
    const fs::path source = site.path() / kPath.substr(1);
    write_random_file(source, size);
    const std::string expected = sha256_of_file(source);
    auto caddy = test_support::CaddyServer::start(site.path());
    if (!caddy) {
      std::fprintf(stderr, "caddy: %s\n", caddy.error().c_str());
      return 1;
    }
    const fs::path downloads = home.path() / "Downloads";
    fs::create_directories(downloads);
    Road ours((*caddy)->port(), downloads);
    for (const std::string road : {"http1", "http3"}) {
      if (options.road != "both" && options.road != road) continue;
      auto line = measure(options, road, size, **caddy, ours, launcher, downloads, expected);
      if (!line) return 1;
      lines.push_back(*line);
    }
  }
  std::string text;
  for (const auto& l : lines) text += options.pass + l + "\n";
  if (!options.result_file.empty()) {
    std::ofstream(options.result_file, std::ios::app) << text;
  } else {
    std::printf("\n%s", text.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> passthrough;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--size") {
      const std::string list = value();
      passthrough.insert(passthrough.end(), {arg, list});
      options.sizes.clear();
      std::size_t at = 0;
      while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        auto size = parse_size(list.substr(at, comma - at));
        if (!size || *size == 0) {
          std::fprintf(stderr, "bad size in %s (64M, 256M, 1G)\n", list.c_str());
          return 2;
        }
        options.sizes.push_back(*size);
        at = comma + 1;
      }
    } else if (arg == "--pairs") {
      const std::string n = value();
      passthrough.insert(passthrough.end(), {arg, n});
      options.pairs = std::max(1, std::atoi(n.c_str()));
    } else if (arg == "--road") {
      options.road = value();
      passthrough.insert(passthrough.end(), {arg, options.road});
      if (options.road != "http1" && options.road != "http3" && options.road != "both") {
        std::fprintf(stderr, "--road is http1, http3 or both\n");
        return 2;
      }
    } else if (arg == "--ours-only") {
      options.ours_only = true;
      passthrough.push_back(arg);
    } else if (arg == "--no-pinned") {
      options.pinned = false;
    } else if (arg == "--pass") {
      options.child = true;
      options.pass = value();
    } else if (arg == "--result-file") {
      options.result_file = value();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--size 64M|256M|1G[,...]] [--pairs N] [--road http1|http3|both] "
                   "[--no-pinned]\n",
                   argv[0]);
      return 2;
    }
  }
  if (options.child || !options.pinned) return run_pass(options);

  // Two child runs, so that the pinned one builds its runtime, Caddy and peers under the mask.
  test_support::TempDir scratch;
  const std::string results = (scratch.path() / "results").string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  auto child = [&](std::vector<std::string> prefix, const std::string& label) {
    std::vector<std::string> args = std::move(prefix);
    args.push_back(self);
    args.insert(args.end(), passthrough.begin(), passthrough.end());
    args.insert(args.end(), {"--pass", label, "--result-file", results});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (!child({"taskset", "-c", "0,1"}, "2 cores: ")) return 1;
  if (!child({}, "")) return 1;
  std::printf("\n");
  std::ifstream in(results);
  std::vector<std::string> pinned, free_lines;
  for (std::string line; std::getline(in, line);) {
    (line.rfind("2 cores: ", 0) == 0 ? pinned : free_lines).push_back(line);
  }
  for (const auto& l : pinned) std::printf("%s\n", l.c_str());
  for (const auto& l : free_lines) std::printf("%s\n", l.c_str());
  return 0;
}
