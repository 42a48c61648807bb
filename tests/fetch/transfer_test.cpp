// The transfer and the command body against real servers on loopback: Caddy for HTTP/1.1 and
// HTTP/3 (files with Range, fixed statuses, a route that ignores Range), a scripted TLS server
// for stalls. The resolver seams send the download hosts to the test server's port.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/fetch/download_url.h"
#include "src/fetch/fetch.h"
#include "src/fetch/transfer.h"
#include "tests/fetch/hook_files.h"
#include "tests/support/caddy_server.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fetch::DownloadErrorKind;
using Clock = std::chrono::steady_clock;

const std::string kMaker(fetch::ALLOWED_DOWNLOAD_HOSTS[0]);
const std::string kServer(fetch::ALLOWED_DOWNLOAD_HOSTS[1]);
const std::string kStoragePath = "/pelm-api/api/v1/storage/download/";

using test_support::pseudo_random_bytes;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A UDP port on loopback where datagrams go unanswered: HTTP/3 to it never comes up.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentUdpPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// One request as Caddy's access log shows it.
struct Logged {
  std::string proto;  // "HTTP/1.1", "HTTP/3.0"
  std::string uri;
  std::string range;  // empty when the request had none
};

std::vector<Logged> access_log(const test_support::CaddyServer& caddy) {
  std::vector<Logged> out;
  for (const auto& r : caddy.requests()) {
    Logged entry;
    if (const auto* p = r.if_contains("proto")) entry.proto = p->as_string().c_str();
    if (const auto* u = r.if_contains("uri")) entry.uri = u->as_string().c_str();
    if (const auto* h = r.if_contains("headers"); h && h->is_object()) {
      if (const auto* range = h->as_object().if_contains("Range"); range && range->is_array() &&
                                                                   !range->as_array().empty()) {
        entry.range = range->as_array()[0].as_string().c_str();
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quic::lock_last_quic_failure().value().reset();  // process-wide: start from a fresh launch
    for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    pool_.join();
  }

  void start_caddy(const std::vector<test_support::ProxyRoute>& proxies = {}) {
    caddy_.reset();
    auto caddy = test_support::CaddyServer::start(site_.path(), proxies);
    ASSERT_TRUE(caddy) << caddy.error();
    caddy_ = std::move(*caddy);
    tcp_port_ = caddy_->port();
    udp_port_ = caddy_->port();
  }

  // A file under the storage path; the URL that names it on `host`.
  std::string serve(const std::string& host, const std::string& token, const std::string& bytes) {
    std::filesystem::create_directories(site_.path() / kStoragePath.substr(1));
    test_support::write_file(site_.path() / (kStoragePath.substr(1) + token), bytes);
    return "https://" + host + kStoragePath + token;
  }

  fetch::TransferEnv env() {
    fetch::TransferEnv env;
    env.files = files_;
    env.blocking = pool_.get_executor();
    env.quic.blocking = pool_.get_executor();
    env.quic.resolver = [this](const std::string&, std::uint16_t)
        -> std::optional<std::vector<asio::ip::udp::endpoint>> {
      ++quic_resolves_;
      if (on_quic_resolve) on_quic_resolve();
      return std::vector<asio::ip::udp::endpoint>{
          {asio::ip::make_address_v4("127.0.0.1"), udp_port_.load()}};
    };
    env.quic_config = [] {
      return quic::build_quic_client_config({.trust = {.ca_file = test_support::test_pki().ca_cert}});
    };
    env.settings = settings_;
    return env;
  }

  fetch::HttpClientOptions http_options() {
    fetch::HttpClientOptions options;
    options.read_timeout = read_timeout_;
    options.trust_store = net::trust_pem_file(test_support::test_pki().ca_cert);
    const std::atomic<std::uint16_t>* port = &tcp_port_;
    options.resolver = [port](std::string_view host, std::uint16_t p) {
      return test_support::loopback_resolver(port->load())(host, p);
    };
    return options;
  }

  // The limit, under the suite's time-out, is only for a task that never ends: the slowest
  // transfer seen, 16 MiB with slow writes in a sanitizer build on two loaded cores, took 25 s.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 240s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        asio::make_strand(io_),
        [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(task));
        },
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish in time";
      std::abort();  // the task still refers to this fixture
    }
    return future.get();
  }

  base::Result<std::filesystem::path, DownloadErrorKind> transfer(
      const std::string& url, std::string name, std::uint64_t size,
      std::function<bool(std::string)> channel = nullptr) {
    auto parsed = base::parse_url(url);
    EXPECT_TRUE(parsed) << url;
    auto client = slot_->get();
    EXPECT_TRUE(client.ok());
    if (!channel) channel = [this](std::string m) {
      std::lock_guard lock(messages_mutex_);
      messages_.push_back(std::move(m));
      return true;
    };
    fetch::TransferRequest request{*parsed,  std::move(name),    downloads_.path(), size,
                                   channel,  control_,           *client};
    auto e = env();
    return run(fetch::transfer_download(e, std::move(request)));
  }

  // Waits until Caddy's access log satisfies `done` (it logs each request once it is done with
  // it) and yields the log; the bound is only for a request that never comes.
  std::vector<Logged> logged_when(const std::function<bool(const std::vector<Logged>&)>& done) {
    std::vector<Logged> entries;
    for (auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
      entries = access_log(*caddy_);
      if (done(entries)) break;
      std::this_thread::sleep_for(20ms);
    }
    return entries;
  }
  // Waits until Caddy has logged `count` requests.
  std::vector<Logged> logged(std::size_t count) {
    return logged_when([count](const std::vector<Logged>& e) { return e.size() >= count; });
  }

  void expect_no_partials() {
    for (const auto& name : names_in(downloads_.path())) {
      EXPECT_EQ(name.find(".pelmdownload"), std::string::npos) << name;
    }
  }

  // An HTTP/3 set-up that should succeed is never cut short, however busy the machine.
  fetch::TransferSettings settings_ = [] {
    fetch::TransferSettings s;
    s.quic_connect_timeout = 20s;
    return s;
  }();
  std::chrono::milliseconds read_timeout_ = 10s;
  test_support::TempDir site_;
  test_support::TempDir downloads_;
  std::unique_ptr<test_support::CaddyServer> caddy_;
  std::atomic<std::uint16_t> tcp_port_ = 0;
  std::atomic<std::uint16_t> udp_port_ = 0;
  std::atomic<int> quic_resolves_ = 0;
  std::function<void()> on_quic_resolve;  // called as an HTTP/3 connect begins, on the pool
  platform::Files* files_ = &platform::system_files();
  std::unique_ptr<fetch::HttpClientSlot> slot_;
  std::shared_ptr<fetch::DownloadControl> control_ = std::make_shared<fetch::DownloadControl>();
  std::mutex messages_mutex_;
  std::vector<std::string> messages_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> workers_;
  asio::thread_pool pool_{4};
};

class CaddyTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    start_caddy();
    slot_ = std::make_unique<fetch::HttpClientSlot>(http_options());
    wait_for_http3();
  }

  // Caddy answers on TCP a moment before its HTTP/3 listener is up; a download in between would
  // fall back and remember the failure. An attempt before then goes unanswered, so each waits
  // a little longer than the last, in case the machine is slow rather than the listener late.
  void wait_for_http3() {
    auto e = env();
    auto config = e.quic_config();
    ASSERT_TRUE(config);
    bool up = false;
    std::chrono::milliseconds attempt_limit = 500ms;
    for (auto give_up = Clock::now() + 60s; Clock::now() < give_up;) {
      auto attempt = run(quic::connect_with_timeout(e.quic, attempt_limit, kMaker, 443, *config));
      up = attempt.session.has_value();
      if (up) break;
      attempt_limit = std::min<std::chrono::milliseconds>(2 * attempt_limit, 8s);
      std::this_thread::sleep_for(50ms);  // an attempt refused at once is not tried again at once
    }
    ASSERT_TRUE(up) << caddy_->logs();
    quic::lock_last_quic_failure().value().reset();
    quic_resolves_ = 0;
    // The probes left no request in the access log, only their connections.
  }
};

TEST_F(CaddyTransferTest, EmptyFileOverHttp1IsCreatedAndFinalised) {
  const auto url = serve(kServer, "emptyfiletoken0001", "");
  auto got = transfer(url, "empty.txt", 0);
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error()) << caddy_->logs();
  EXPECT_EQ(*got, downloads_.path() / "empty.txt");
  EXPECT_EQ(std::filesystem::file_size(*got), 0u);
  EXPECT_EQ(names_in(downloads_.path()), std::vector<std::string>{"empty.txt"});
  EXPECT_EQ(messages_, std::vector<std::string>{"{\"received\":0}"});
  auto log = logged(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].proto, "HTTP/1.1");
}

TEST_F(CaddyTransferTest, ProductServerHostNeverOpensQuicEvenForLargeFiles) {
  const auto bytes = pseudo_random_bytes(5 * 1024 * 1024);
  const auto url = serve(kServer, "serverhostbigfile01", bytes);
  auto got = transfer(url, "big.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error());
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  EXPECT_EQ(quic_resolves_.load(), 0);
  auto log = logged(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].proto, "HTTP/1.1");
  EXPECT_EQ(log[0].range, "");
}

TEST_F(CaddyTransferTest, JustBelowFourMiBIsOneHttp3RequestWithoutRange) {
  const auto bytes = pseudo_random_bytes(4'194'303);
  const auto url = serve(kMaker, "justbelowfourmib01", bytes);
  auto got = transfer(url, "a.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error()) << caddy_->logs();
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  auto log = logged(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].proto, "HTTP/3.0");
  EXPECT_EQ(log[0].range, "");
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back(), "{\"received\":4194303}");
}

TEST_F(CaddyTransferTest, FourMiBIsFourRangedHttp3Requests) {
  const auto bytes = pseudo_random_bytes(4'194'304);
  const auto url = serve(kMaker, "exactlyfourmib0001", bytes);
  auto got = transfer(url, "b.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error()) << caddy_->logs();
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  auto log = logged(4);
  std::vector<std::string> ranges;
  for (const auto& e : log) {
    EXPECT_EQ(e.proto, "HTTP/3.0");
    ranges.push_back(e.range);
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                              "bytes=2097152-3145727", "bytes=3145728-4194303"}));
  // Totals never go down, and the last one is the file size.
  std::uint64_t last = 0;
  for (const auto& m : messages_) {
    const std::uint64_t n = std::stoull(m.substr(12));
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_EQ(last, bytes.size());
}

// Writes slow enough to go to the blocking pool: the four parts' writes reach the file one at a
// time, before and after the move, and the file comes out whole.
TEST_F(CaddyTransferTest, SlowWritesOfTheFourPartsReachTheFileOneAtATime) {
  test::HookFiles hook(platform::system_files());
  std::atomic<int> writing{0};
  std::atomic<int> most{0};
  std::atomic<int> writes{0};
  hook.before_write = [&] {
    const int now = ++writing;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(fetch::SLOW_WRITE + 5ms);
    --writing;
    ++writes;
  };
  files_ = &hook;
  const auto bytes = pseudo_random_bytes(16 * 1024 * 1024);
  const auto url = serve(kMaker, "slowwritesfour0001", bytes);
  auto got = transfer(url, "slow.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error()) << caddy_->logs();
  EXPECT_EQ(logged(4).size(), 4u);
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  EXPECT_GT(writes.load(), 4);  // more than the one slow write of each part
  EXPECT_EQ(most.load(), 1);
}

// Once the parts' writes have moved to the blocking pool, a write there that fails ends the
// download as SaveFailed and leaves no file. It is the first part's second half that fails: with
// four parts the file would otherwise still come out at its full length, a hole in it.
TEST_F(CaddyTransferTest, AFailedWriteOnTheBlockingPoolIsSaveFailedAndLeavesNoFile) {
  const auto bytes = pseudo_random_bytes(fetch::RANGED_MIN_SIZE);
  const auto url = serve(kMaker, "failedpoolwrite001", bytes);
  const std::string second_half = bytes.substr(fetch::PART_BUFFER_SIZE / 2, 64);
  test::HookFiles hook(platform::system_files());
  std::atomic<int> writes{0};
  std::atomic<bool> failed{false};
  hook.before_write = [&writes] {
    if (writes++ == 0) std::this_thread::sleep_for(2 * fetch::SLOW_WRITE);  // moves them all
  };
  hook.write_error = [&](std::string_view written) -> std::optional<platform::SysError> {
    if (written.substr(0, second_half.size()) != second_half) return std::nullopt;
    failed = true;
    return platform::SysError{platform::kErrorDiskFull};
  };
  files_ = &hook;
  auto got = transfer(url, "lost.bin", bytes.size());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::SaveFailed);
  EXPECT_TRUE(failed);
  EXPECT_GT(writes.load(), 1);  // the failing write came after the slow one
  EXPECT_FALSE(quic::lock_last_quic_failure().value().has_value());  // in four HTTP/3 parts
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(CaddyTransferTest, ServerIgnoringRangesIsAskedForTheWholeFileOnTheSameSession) {
  const auto bytes = pseudo_random_bytes(5 * 1024 * 1024 + 3);
  test_support::write_file(site_.path() / "whole.bin", bytes);
  auto got = transfer("https://" + kMaker + "/norange/whole.bin", "whole.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error()) << caddy_->logs();
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  auto log = logged(5);
  int ranged = 0, whole = 0;
  for (const auto& e : log) {
    EXPECT_EQ(e.proto, "HTTP/3.0") << e.uri;
    (e.range.empty() ? whole : ranged)++;
  }
  EXPECT_EQ(ranged, 4);
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(quic_resolves_.load(), 1);  // one connection
}

TEST_F(CaddyTransferTest, StatusesEndTheDownloadWithoutAnotherTransport) {
  struct Row {
    std::string url;
    std::uint64_t size;
    DownloadErrorKind error;
    const char* proto;
  } rows[] = {
      {"https://" + kMaker + "/status/404", 9, DownloadErrorKind::NotFound, "HTTP/3.0"},
      {"https://" + kMaker + "/status/401", 12, DownloadErrorKind::Expired, "HTTP/3.0"},
      {"https://" + kMaker + "/status/500", 12, DownloadErrorKind::http(500), "HTTP/3.0"},
      {"https://" + kServer + "/redirect", 0, DownloadErrorKind::http(302), "HTTP/1.1"},
      {"https://" + kServer + "/status/404", 9, DownloadErrorKind::NotFound, "HTTP/1.1"},
  };
  std::size_t seen = 0;
  for (const auto& r : rows) {
    auto got = transfer(r.url, "x.txt", r.size);
    ASSERT_FALSE(got.ok()) << r.url;
    EXPECT_EQ(got.error(), r.error) << r.url;
    auto log = logged(seen + 1);
    ASSERT_EQ(log.size(), seen + 1) << r.url;  // one request, no fall-back
    EXPECT_EQ(log.back().proto, r.proto) << r.url;
    seen = log.size();
  }
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(CaddyTransferTest, Http3RequestsFailingAfterAGoodConnectFallBackToHttp1) {
  // The HTTP/3 session comes up, then its requests fail: the server never answers them. The
  // session is closed and the file comes over HTTP/1.1, for a single request and for ranged
  // parts alike; the connect itself went well, so nothing is recorded.
  test_support::ScriptedTlsServer silent([](test_support::Exchange& x) -> asio::awaitable<void> {
    co_await x.client_closed(std::chrono::minutes(1));
    x.drop();
  });
  start_caddy({{"/h3-stall/*", silent.port(), true}});
  wait_for_http3();
  settings_.h3.request_timeout = 500ms;
  const std::size_t sizes[] = {1000, fetch::RANGED_MIN_SIZE};
  int n = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string token = "failedh3request00" + std::to_string(++n);
    const std::string bytes = test_support::pseudo_random_bytes(size, n);
    serve(kMaker, token, bytes);
    const std::string uri = "/h3-stall" + kStoragePath + token;
    auto got = transfer("https://" + kMaker + uri, "f" + std::to_string(n) + ".bin", size);
    ASSERT_TRUE(got.ok()) << static_cast<int>(got.error().kind);
    EXPECT_TRUE(test_support::read_file(*got) == bytes);
    EXPECT_FALSE(quic::lock_last_quic_failure().value().has_value());
    auto over_http1 = [&uri](const std::vector<Logged>& log) {
      return std::any_of(log.begin(), log.end(),
                         [&uri](const Logged& e) { return e.uri == uri && e.proto == "HTTP/1.1"; });
    };
    EXPECT_TRUE(over_http1(logged_when(over_http1)));
  }
  expect_no_partials();
}

TEST_F(CaddyTransferTest, ContentLengthsHttp3CallsMalformedFallBackToHttp1) {
  // HTTP/3 allows only digits, one field, within 64 bits: nghttp3 resets the stream of any other
  // answer before its head reaches the client, so the request fails and the file is fetched
  // over HTTP/1.1. There Caddy drops the lengths Go cannot read and sends the body chunked; it
  // keeps "+12", which no HTTP/1.1 length may be either.
  struct Row {
    const char* route;
    std::optional<DownloadErrorKind> error;  // none: saved
    std::vector<std::string> protos;
  } rows[] = {
      {"plain", std::nullopt, {"HTTP/3.0"}},
      {"plus", DownloadErrorKind::Interrupted, {"HTTP/3.0", "HTTP/1.1"}},
      {"space", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
      {"minus", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
      {"max", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
      {"over", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
      {"eight-bit", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
      {"twice", std::nullopt, {"HTTP/3.0", "HTTP/1.1"}},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route);
    auto got = transfer("https://" + kMaker + "/length/" + row.route, std::string(row.route) + ".txt", 12);
    if (row.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *row.error);
    } else {
      ASSERT_TRUE(got.ok()) << static_cast<int>(got.error().kind);
      EXPECT_EQ(test_support::read_file(*got), "hello world!");
    }
    auto log = logged(seen + row.protos.size());
    std::vector<std::string> protos;
    for (std::size_t i = seen; i < log.size(); ++i) protos.push_back(log[i].proto);
    EXPECT_EQ(protos, row.protos);
    seen = log.size();
  }
  expect_no_partials();
}

TEST_F(CaddyTransferTest, DeclaredLengthOtherThanTheSizeIsSizeMismatch) {
  const auto url = serve(kServer, "declaredlength0001", "0123456789");
  auto got = transfer(url, "x.txt", 11);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::SizeMismatch);
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(CaddyTransferTest, UdpBlockedFallsBackAndSkipsHttp3UntilTheRetryDelay) {
  SilentUdpPort silent;
  udp_port_ = silent.port();
  // Both unlike the product's own, so that a transfer that went by those shows.
  const auto generous = settings_.quic_connect_timeout;
  settings_.quic_connect_timeout = 600ms;
  settings_.quic_retry_delay = 2min;
  const auto bytes = pseudo_random_bytes(1000);
  const auto url = serve(kMaker, "udpblockedfile0001", bytes);

  // The unanswered connect gives up after its time-out and not the product's: the body's one
  // report (before the file is synced, which a busy disk may make slow) comes at least that long
  // after the transfer began, and before the product's time-out would have passed.
  const auto start = Clock::now();
  Clock::time_point reported;  // read once the transfer has ended
  auto first = transfer(url, "u.bin", bytes.size(), [&reported](std::string) {
    reported = Clock::now();
    return true;
  });
  ASSERT_TRUE(first.ok()) << fetch::download_error_text(first.error());
  const auto connect_and_body = reported - start;
  EXPECT_GE(connect_and_body, 600ms);
  EXPECT_LT(connect_and_body, fetch::QUIC_CONNECT_TIMEOUT);
  EXPECT_EQ(quic_resolves_.load(), 1);

  auto second = transfer(url, "u.bin", bytes.size());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(quic_resolves_.load(), 1);  // no new attempt within the retry delay

  // Once the delay has passed since the failure, HTTP/3 is tried again, and now it comes up. The
  // failure is moved back by the delay instead of waiting it out; this set-up should succeed.
  {
    auto last = quic::lock_last_quic_failure();
    ASSERT_TRUE(last.value().has_value());
    *last.value() -= settings_.quic_retry_delay;
  }
  settings_.quic_connect_timeout = generous;
  udp_port_ = caddy_->port();
  auto third = transfer(url, "u.bin", bytes.size());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(quic_resolves_.load(), 2);
  EXPECT_FALSE(quic::lock_last_quic_failure().value().has_value());
  auto log = logged(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].proto, "HTTP/1.1");
  EXPECT_EQ(log[1].proto, "HTTP/1.1");
  EXPECT_EQ(log[2].proto, "HTTP/3.0");
  EXPECT_EQ(names_in(downloads_.path()),
            (std::vector<std::string>{"u (1).bin", "u (2).bin", "u.bin"}));
}

TEST_F(CaddyTransferTest, CancelDuringTheHttp3ConnectLeavesTheFailureRecordAlone) {
  SilentUdpPort silent;
  udp_port_ = silent.port();
  settings_.quic_connect_timeout = fetch::QUIC_CONNECT_TIMEOUT;
  const auto url = serve(kMaker, "cancelconnect00001", "abc");
  // From the blocking pool, as the connect resolves the host: only the cancel can end it before
  // its time-out.
  on_quic_resolve = [this] { fetch::cancel(*control_); };
  const auto start = Clock::now();
  auto got = transfer(url, "c.txt", 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, settings_.quic_connect_timeout);
  EXPECT_EQ(quic_resolves_.load(), 1);
  EXPECT_FALSE(quic::lock_last_quic_failure().value().has_value());
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(CaddyTransferTest, CancelAfterTheLastByteBeforeTheFlagCheckDeletesThePartial) {
  const auto bytes = pseudo_random_bytes(2000);
  const auto url = serve(kServer, "cancellastbyte0001", bytes);
  // The final progress message comes after the last byte was written and before the flush.
  auto got = transfer(url, "late.bin", bytes.size(), [this, &bytes](std::string m) {
    if (m == "{\"received\":" + std::to_string(bytes.size()) + "}") fetch::cancel(*control_);
    return true;
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::Cancelled);
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(CaddyTransferTest, CancelWhileFinalisingStillCompletes) {
  test::HookFiles hook(platform::system_files());
  hook.before_rename = [this] { fetch::cancel(*control_); };
  files_ = &hook;
  const auto bytes = pseudo_random_bytes(3000);
  const auto url = serve(kServer, "cancelfinalise0001", bytes);
  auto got = transfer(url, "fin.bin", bytes.size());
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error());
  EXPECT_TRUE(control_->cancelled());
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  EXPECT_EQ(names_in(downloads_.path()), std::vector<std::string>{"fin.bin"});
}

TEST_F(CaddyTransferTest, PartialFileIsNumberedWhenItsNameIsTaken) {
  test_support::write_file(downloads_.path() / "report.pdf.pelmdownload", "someone else's");
  const auto bytes = pseudo_random_bytes(1500);
  const auto url = serve(kServer, "partialnumbering01", bytes);
  std::vector<std::string> during;
  auto got = transfer(url, "report.pdf", bytes.size(), [&](std::string) {
    if (during.empty()) during = names_in(downloads_.path());
    return true;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(during, (std::vector<std::string>{"report.pdf (1).pelmdownload",
                                              "report.pdf.pelmdownload"}));
  EXPECT_EQ(*got, downloads_.path() / "report.pdf");
  EXPECT_EQ(names_in(downloads_.path()),
            (std::vector<std::string>{"report.pdf", "report.pdf.pelmdownload"}));
}

// 96 syllables and ".pdf" (292 bytes) are beyond the file system's 255: the partial file and the
// final file each get their fitted name, and the final name is the download's, not the partial's.
TEST_F(CaddyTransferTest, ALongNameIsDownloadedUnderItsFittedName) {
  auto hangul = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\uD55C";
    return out;
  };
  const auto bytes = pseudo_random_bytes(1500);
  const auto url = serve(kServer, "longnamefitting001", bytes);
  std::vector<std::string> during;
  auto got = transfer(url, hangul(96) + ".pdf", bytes.size(), [&](std::string) {
    if (during.empty()) during = names_in(downloads_.path());
    return true;
  });
  ASSERT_TRUE(got.ok()) << fetch::download_error_text(got.error());
  EXPECT_EQ(during, std::vector<std::string>{hangul(79) + ".pdf.pelmdownload"});
  EXPECT_EQ(*got, downloads_.path() / (hangul(83) + ".pdf"));
  EXPECT_TRUE(test_support::read_file(*got) == bytes);
  EXPECT_EQ(names_in(downloads_.path()), std::vector<std::string>{hangul(83) + ".pdf"});
}

TEST_F(CaddyTransferTest, RefusingChannelEndsAsCancelledAndDeletesThePartial) {
  const auto bytes = pseudo_random_bytes(1200);
  const auto url = serve(kMaker, "refusingchannel001", bytes);
  auto got = transfer(url, "r.bin", bytes.size(), [](std::string) { return false; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::Cancelled);
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

// A scripted HTTPS server for what Caddy will not do.
class ScriptedTransferTest : public TransferTest {
 protected:
  void serve_script(test_support::Script script) {
    server_ = std::make_unique<test_support::ScriptedTlsServer>(std::move(script));
    tcp_port_ = server_->port();
    slot_ = std::make_unique<fetch::HttpClientSlot>(http_options());
  }
  std::unique_ptr<test_support::ScriptedTlsServer> server_;
};

TEST_F(ScriptedTransferTest, Http1StallsAreInterrupted) {
  // The server never sends more and waits for the client to close (far longer than the read
  // time-out), so only the client's read time-out can end the transfer.
  read_timeout_ = 300ms;
  struct Row {
    const char* name;
    bool send_head;
  } rows[] = {{"no byte after the request", false}, {"stall inside the body", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool send_head = row.send_head;
    auto client_gave_up = std::make_shared<std::promise<bool>>();
    auto gave_up = client_gave_up->get_future();
    serve_script([send_head, client_gave_up](test_support::Exchange& x) -> asio::awaitable<void> {
      // Made outside the co_await: g++ 12 miscompiles braced lists inside one.
      const std::string head = test_support::head(200, {{"Content-Length", "10"}});
      if (send_head) co_await x.send(head + "12345");
      const bool closed = co_await x.client_closed(20s);
      client_gave_up->set_value(closed);
      x.drop();
    });
    const auto start = Clock::now();
    auto got = transfer("https://" + kServer + kStoragePath + "stalledtransfer001", "s.bin", 10);
    EXPECT_GE(Clock::now() - start, read_timeout_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), DownloadErrorKind::Interrupted);
    EXPECT_TRUE(names_in(downloads_.path()).empty());
    ASSERT_EQ(gave_up.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(gave_up.get());  // the client closed, before the server's limit
  }
}

TEST_F(ScriptedTransferTest, CancelWhileWaitingForTheHttp1Head) {
  // The server's thread cancels once the request has come, and never answers: without the
  // cancel the client would wait out its read time-out.
  serve_script([control = control_](test_support::Exchange& x) -> asio::awaitable<void> {
    fetch::cancel(*control);
    (void)co_await x.client_closed(20s);
    x.drop();
  });
  const auto start = Clock::now();
  auto got = transfer("https://" + kServer + kStoragePath + "cancelhead00000001", "h.bin", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, read_timeout_);
}

TEST_F(ScriptedTransferTest, BytesAfterACompleteBodyLeaveTheDownloadAndTheNextOneWhole) {
  // The first answer has a stray byte after its stated length, in the same write; the second
  // one's comes late, once the client has read the response, on the connection that went back
  // to the pool. Both downloads are saved whole, and no connection with bytes on it is used
  // again.
  auto served = std::make_shared<std::atomic<int>>(0);
  auto late_port = std::make_shared<std::atomic<std::uint16_t>>(0);  // the client's end
  serve_script([served, late_port](test_support::Exchange& x) -> asio::awaitable<void> {
    const int n = ++*served;
    // Made outside the co_await: g++ 12 miscompiles temporaries inside one.
    const std::string reply = test_support::fixed_response(200, "0123456789") + (n == 1 ? "!" : "");
    if (n == 2) *late_port = x.peer_port();
    co_await x.send(reply);
    if (n == 2) {
      co_await x.read_by_client();
      co_await x.send("!");
    }
  });
  for (const char* name : {"first.bin", "second.bin", "third.bin"}) {
    SCOPED_TRACE(name);
    auto got = transfer("https://" + kServer + kStoragePath + "straybyteafterbody1", name, 10);
    ASSERT_TRUE(got.ok()) << static_cast<int>(got.error().kind);
    EXPECT_EQ(test_support::read_file(*got), "0123456789");
    // After the second, the next download waits until the late byte lies on the idle connection.
    if (const std::uint16_t port = late_port->exchange(0)) {
      ASSERT_TRUE(test_support::wait_until_unread(port, server_->port(), 60s));
    }
  }
  EXPECT_EQ(server_->accepts(), 3u);
}

TEST_F(ScriptedTransferTest, BodyRunningPastTheSizeIsSizeMismatch) {
  // Chunked, so no length is declared up front; the loop catches the extra byte.
  serve_script([](test_support::Exchange& x) -> asio::awaitable<void> {
    const std::string response = test_support::head(200, {{"Transfer-Encoding", "chunked"}}) +
                                 test_support::chunk("12345") + test_support::chunk("678901") +
                                 test_support::last_chunk();
    co_await x.send(response);
  });
  auto got = transfer("https://" + kServer + kStoragePath + "bodypastthesize001", "p.bin", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), DownloadErrorKind::SizeMismatch);
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// The command body

fetch::FetchDownloadArgs args(std::string id, std::string url, std::string name,
                             std::uint64_t size) {
  fetch::FetchDownloadArgs a;
  a.id = std::move(id);
  a.url = std::move(url);
  a.name = std::move(name);
  a.size = size;
  return a;
}

class FetchDownloadTest : public CaddyTransferTest {
 protected:
  base::Result<std::string, std::string> fetch(fetch::FetchDownloadArgs args,
                                               std::optional<std::filesystem::path> folder) {
    if (!args.on_progress) args.on_progress = [](std::string) { return true; };
    if (args.owner_label.empty()) args.owner_label = "main";
    env_ = env();
    return run(fetch::fetch_download(
        std::move(args), fetch::FetchDownloadContext{&active_, &saved_, std::move(folder),
                                                     slot_.get(), &env_}));
  }
  base::Result<std::string, std::string> fetch(fetch::FetchDownloadArgs args) {
    return fetch(std::move(args), downloads_.path());
  }

  fetch::TransferEnv env_;
  fetch::ActiveDownloads active_;
  downloads::SavedDownloads saved_;
};

TEST_F(FetchDownloadTest, SuccessIsAnsweredRecordedAndFreesTheId) {
  const auto bytes = pseudo_random_bytes(4'500'000);
  const auto url = serve(kMaker, "commandsuccess0001", bytes);
  auto got = fetch(args("dl-1", url, "../Quarterly report?.pdf", bytes.size()));
  ASSERT_TRUE(got.ok()) << got.error() << caddy_->logs();
  const auto path = downloads_.path() / "Quarterly report_.pdf";
  EXPECT_EQ(*got, path.string());
  EXPECT_TRUE(test_support::read_file(path) == bytes);
  EXPECT_TRUE(saved_.is_saved_download(path));
  EXPECT_FALSE(active_.is_active("dl-1"));

  // The same id at once, and the name numbered now that it is taken.
  auto again = fetch(args("dl-1", url, "Quarterly report?.pdf", bytes.size()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (downloads_.path() / "Quarterly report_ (1).pdf").string());
}

TEST_F(FetchDownloadTest, FailuresAnswerTheirTextAndFreeTheId) {
  const auto url = "https://" + kMaker + kStoragePath + "nosuchfileonserver";
  auto got = fetch(args("gone", url, "a.pdf", 10));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "파일을 찾을 수 없습니다. 삭제되었거나 권한이 바뀌었을 수 있습니다.");
  EXPECT_FALSE(active_.is_active("gone"));
  EXPECT_TRUE(names_in(downloads_.path()).empty());
}

TEST_F(FetchDownloadTest, PendingCancelAnswersCancelledBeforeAnyOtherCheck) {
  ASSERT_TRUE(active_.cancel_download("early").ok());
  auto got = fetch(args("early", "not a url", "setup.exe", 1), std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "CANCELLED");
  EXPECT_TRUE(active_.pending_cancels().empty());
}

TEST_F(FetchDownloadTest, RunningIdIsRefusedAndKeepsRunning) {
  auto running = active_.register_download("busy", "main");
  ASSERT_TRUE(running.ok());
  const auto url = serve(kServer, "busyidentifier0001", "abc");
  auto got = fetch(args("busy", url, "a.txt", 3));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "이미 내려받고 있는 파일입니다.");
  EXPECT_TRUE(active_.is_active("busy"));
  EXPECT_FALSE(running->control->cancelled());
}

TEST_F(FetchDownloadTest, RefusalsAnswerUnsupportedAndLeaveNoRegistration) {
  const auto url = serve(kServer, "refusedcommands001", "abc");
  struct Row {
    const char* name;
    fetch::FetchDownloadArgs args;
    bool folder = true;
  };
  const std::vector<Row> rows = {
      {"bad id", args("with_underscore", url, "a.txt", 3)},
      {"no Downloads folder", args("r1", url, "a.txt", 3), false},
      {"bad URL", args("r2", url + "/", "a.txt", 3)},
      {"http URL", args("r3", "http" + url.substr(5), "a.txt", 3)},
      {"unusable name", args("r4", url, " . . ", 3)},
      {"blocked extension", args("r5", url, "Setup.EXE", 3)},
      {"blocked extension in upper case", args("r6", url, "a.PS1", 3)},
  };
  for (const auto& row : rows) {
    std::optional<std::filesystem::path> folder;
    if (row.folder) folder = downloads_.path();
    auto got = fetch(row.args, folder);
    ASSERT_FALSE(got.ok()) << row.name;
    EXPECT_EQ(got.error(), "UNSUPPORTED") << row.name;
    EXPECT_FALSE(active_.is_active(row.args.id)) << row.name;
  }
  EXPECT_TRUE(names_in(downloads_.path()).empty());
  EXPECT_TRUE(access_log(*caddy_).empty());  // no request was made

  // The id is free at once after a refusal.
  auto ok = fetch(args("r5", url, "fine.txt", 3));
  EXPECT_TRUE(ok.ok()) << ok.error();
}

TEST_F(FetchDownloadTest, ClientThatCannotBeBuiltIsUnsupportedAndTriedAgain) {
  int builds = 0;
  auto options = http_options();
  options.trust_store = [&builds](ssl_ctx_st*) {
    ++builds;
    return false;
  };
  slot_ = std::make_unique<fetch::HttpClientSlot>(options);
  const auto url = serve(kServer, "clientbuildfails01", "abc");
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(args("c1", url, "a.txt", 3));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "UNSUPPORTED");
    EXPECT_FALSE(active_.is_active("c1"));
  }
  EXPECT_EQ(builds, 2);  // the failure was not kept
}

TEST(HttpClientSlot, BuiltOnceAndShared) {
  fetch::HttpClientSlot slot;
  auto a = slot.get();
  auto b = slot.get();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
