// Pure rules of the HTTP/3 client, and its waiting primitives on an in-process runtime.
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "src/quic/addresses.h"
#include "src/quic/config_state.h"
#include "src/quic/event.h"
#include "src/quic/quic.h"
#include "src/quic/request.h"
#include "tests/quic/test_runtime.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The bound on a wait that ends by an event: far beyond any run.
constexpr std::chrono::seconds kLongWait{30};

// Builds an endpoint from an address literal, with 443 as the default port; make_address throws on
// text that is not a literal, so the tables below hold only valid addresses.
udp::endpoint ep(const char* address, std::uint16_t port = 443) {
  return udp::endpoint(asio::ip::make_address(address), port);
}

// Precondition: the address is an IPv6 literal, so the endpoint's storage is a sockaddr_in6 and
// the flow and scope fields can be written in place after construction.
udp::endpoint v6_with(const char* address, std::uint32_t flowinfo, std::uint32_t scope) {
  udp::endpoint e = ep(address);
  auto* sa = reinterpret_cast<sockaddr_in6*>(e.data());
  sa->sin6_flowinfo = flowinfo;
  sa->sin6_scope_id = scope;
  return e;
}

// The expected order puts every IPv4 address before every IPv6 one, keeps the input order within
// each family, and then drops a duplicate only when it sits next to an equal one. For example,
// {a6, b4, c6, d4} becomes {b4, d4, a6, c6}. {a4, a6, a4} first sorts to {a4, a4, a6} and then
// loses the second a4.
TEST(QuicAddressOrder, FamiliesThenNeighbourDuplicates) {
  const auto a6 = ep("2001:db8::a");
  const auto b4 = ep("192.0.2.2");
  const auto c6 = ep("2001:db8::c");
  const auto d4 = ep("192.0.2.4");
  const auto a4 = ep("192.0.2.1");
  const auto mapped = ep("::ffff:192.0.2.1");
  // Each row names its case, so a failure message points at the rule that broke.
  struct Row {
    const char* name;
    std::vector<udp::endpoint> in;
    std::vector<udp::endpoint> out;
  } rows[] = {
      {"v6 a, v4 b, v6 c, v4 d", {a6, b4, c6, d4}, {b4, d4, a6, c6}},
      {"a, a, b", {a4, a4, b4}, {a4, b4}},
      {"a, b, a keeps the later a", {a4, b4, a4}, {a4, b4, a4}},
      {"duplicates made neighbours by the sort", {a4, a6, a4}, {a4, a6}},
      {"IPv4-mapped counts as IPv6", {mapped, a4}, {a4, mapped}},
      {"another port is another address", {a4, ep("192.0.2.1", 8443)}, {a4, ep("192.0.2.1", 8443)}},
      {"IPv6 flow information differs", {v6_with("2001:db8::a", 1, 0), v6_with("2001:db8::a", 2, 0)},
       {v6_with("2001:db8::a", 1, 0), v6_with("2001:db8::a", 2, 0)}},
      {"IPv6 scope differs", {v6_with("fe80::1", 0, 1), v6_with("fe80::1", 0, 2)},
       {v6_with("fe80::1", 0, 1), v6_with("fe80::1", 0, 2)}},
      {"IPv6 equal in every field", {v6_with("fe80::1", 3, 1), v6_with("fe80::1", 3, 1)},
       {v6_with("fe80::1", 3, 1)}},
      {"empty", {}, {}},
  };
  for (const auto& row : rows) {
    const auto got = quic::detail::order_addresses(row.in);
    ASSERT_EQ(got.size(), row.out.size()) << row.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Element-wise comparison also catches a result of the right size in the wrong order.
      EXPECT_EQ(got[i], row.out[i]) << row.name << " at " << i;
      // asio's equality ignores flow information; compare it too.
      if (got[i].protocol() == udp::v6()) {
        // Without this check, a result that kept both flow values but swapped them would still
        // pass the row where only the flow information differs.
        EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(got[i].data())->sin6_flowinfo,
                  reinterpret_cast<const sockaddr_in6*>(row.out[i].data())->sin6_flowinfo)
            << row.name << " at " << i;
      }
    }
  }
}

// Only the form "bytes first-last/complete" with decimal numbers is accepted. A leading '+' and
// leading zeros are tolerated. first > last is not rejected here (9-5 parses). Wildcards, other
// letter case, extra or trailing whitespace, stray bytes, a minus sign, and any value above
// 18446744073709551615 (the largest uint64) all give nullopt.
TEST(QuicContentRange, AcceptedFormOnly) {
  using quic::ContentRange;
  struct Row {
    std::string text;
    std::optional<ContentRange> want;
  } rows[] = {
      {"bytes 0-524287/2000000", ContentRange{0, 524287, 2000000}},
      {"bytes +5-9/10", ContentRange{5, 9, 10}},
      {"bytes 9-5/10", ContentRange{9, 5, 10}},
      {"bytes 007-8/9", ContentRange{7, 8, 9}},
      {"bytes 0-18446744073709551615/18446744073709551615",
       ContentRange{0, 18446744073709551615ull, 18446744073709551615ull}},
      {"bytes */2000000", std::nullopt},
      {"bytes 0-1/*", std::nullopt},
      {"Bytes 0-1/2", std::nullopt},
      {"bytes  0-1/2", std::nullopt},
      {"bytes 0-1-2/3", std::nullopt},
      {"bytes 0-1/2/3", std::nullopt},
      {"bytes 0-18446744073709551616/18446744073709551617", std::nullopt},
      {"bytes 0-1/2 ", std::nullopt},
      {"bytes 0-1/\t2", std::nullopt},
      {"bytes -1-2/3", std::nullopt},
      {"bytes 0--1/3", std::nullopt},
      {"bytes 0-/3", std::nullopt},
      {"bytes 0-1/", std::nullopt},
      {"bytes 0-+/3", std::nullopt},
      {"bytes ", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
      {std::string("bytes 0-1/2\x80", 12), std::nullopt},
      {std::string("bytes 0-1/2\0", 12), std::nullopt},
  };
  // The text is quoted in the message so that leading and trailing whitespace stays visible.
  for (const auto& row : rows) {
    EXPECT_EQ(quic::parse_content_range(row.text), row.want) << '"' << row.text << '"';
  }
}

// The same number rules as the Content-Range fields apply: one optional '+', then only ASCII
// digits up to the uint64 maximum. One more than that maximum overflows and is refused. Signs
// beyond one '+', spaces, exponents and hex prefixes are all refused.
TEST(QuicContentLength, WholeTextIsOneUnsignedNumber) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> want;
  } rows[] = {
      {"12", 12},
      {"+12", 12},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
      {"12\t", std::nullopt},
      {"-1", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {std::string("12\x80", 3), std::nullopt},
      {std::string("\xff" "12", 3), std::nullopt},
      // Full-width digits are not digits.
      {"\xef\xbc\x91", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quic::parse_content_length(row.text), row.want) << '"' << row.text << '"';
  }
}

// The URL is split into scheme, authority and path. A ByteRange {first, last} is formatted as
// "bytes=first-last", with both ends inclusive.
TEST(QuicGetRequest, PseudoHeadersAndRange) {
  const auto ua = "Zentrova-Pelm/1.16.1";
  const auto ranged = quic::detail::build_get_request(
      "https://zentrova.art/a/b/c/d/e/f.bin", ua, quic::ByteRange{0, 524287});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->scheme, "https");
  EXPECT_EQ(ranged->authority, "zentrova.art");
  EXPECT_EQ(ranged->path, "/a/b/c/d/e/f.bin");
  EXPECT_EQ(ranged->user_agent, ua);
  EXPECT_EQ(ranged->range, "bytes=0-524287");

  // With no path in the URL the path becomes "/". Passing nullopt for the range leaves the request
  // with no range header value at all.
  const auto whole = quic::detail::build_get_request("https://zentrova.art", ua, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->path, "/");
  EXPECT_FALSE(whole->range) << "a whole-file request carries no range";

  // The two largest uint64 values check that range formatting neither wraps nor truncates.
  const auto max = quic::detail::build_get_request(
      "https://h/x", ua, quic::ByteRange{18446744073709551614ull, 18446744073709551615ull});
  ASSERT_TRUE(max);
  EXPECT_EQ(max->range, "bytes=18446744073709551614-18446744073709551615");

  // A port stays part of the authority. A query with no path gets "/" put in front of it.
  const auto query = quic::detail::build_get_request("https://h:8443?q=1", ua, std::nullopt);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->authority, "h:8443");
  EXPECT_EQ(query->path, "/?q=1");
}

// Every row must be refused by build_get_request itself, so a bad URL or user agent never reaches
// a connection.
TEST(QuicGetRequest, RefusedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::string url;
    std::string ua;
  } rows[] = {
      {"no scheme", "zentrova.art/x", "ua"},
      {"empty host", "https:///x", "ua"},
      {"user information", "https://u:p@zentrova.art/x", "ua"},
      {"fragment", "https://zentrova.art/x#f", "ua"},
      {"space in path", "https://zentrova.art/a b", "ua"},
      {"control byte", "https://zentrova.art/a\n", "ua"},
      {"non-ASCII byte", "https://zentrova.art/\xc3\xa9", "ua"},
      {"upper-case scheme", "HTTPS://zentrova.art/x", "ua"},
      {"empty user agent", "https://zentrova.art/x", ""},
      {"header injection in the user agent", "https://zentrova.art/x", "ua\r\nrange: bytes=0-1"},
      {"NUL in the user agent", "https://zentrova.art/x", std::string("u\0a", 3)},
  };
  // The range is nullopt in every row, so each refusal comes from the URL or user agent alone.
  for (const auto& row : rows) {
    EXPECT_FALSE(quic::detail::build_get_request(row.url, row.ua, std::nullopt)) << row.name;
  }
}

// True when thread `tid` of this process is blocked in the kernel (on a futex, say), not running
// or ready to run.
bool blocked(pid_t tid) {
  // /proc/self/task/<tid>/stat starts "pid (command) state ...". The command name may itself
  // contain ')' or spaces, so the last ')' is searched for.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');  // the state follows the command name
  // Only 'S' (interruptible sleep) counts as blocked. A thread that is running, ready, or in any
  // other state makes the caller keep polling. The length check guards a missing or truncated
  // file.
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// Eight threads call get() on one slot at the same moment, and the test requires that exactly one
// build runs and that every caller gets a copy of that one build.
TEST(QuicConfigSlot, OneBuildForConcurrentFirstCallers) {
  constexpr int kCallers = 8;
  std::atomic<int> builds{0};
  // Zero means the caller has not reached get() yet. The builder reads these fields from another
  // thread, so they are atomics.
  std::array<std::atomic<pid_t>, kCallers> calling{};  // each caller's thread, once it calls get()
  std::array<std::atomic<bool>, kCallers> returned{};
  quic::detail::ConfigSlot slot([&] {
    ++builds;
    // The build lasts until every other caller has come and waits inside get() (or, were builds
    // not shared, has got its own): a caller that would build too has started by then.
    const pid_t self = ::gettid();
    // The check fails while any other caller has not yet called get(), or has called it but is
    // neither finished nor asleep. For example, if caller 3 is still before get(), calling[3] is 0
    // and the build keeps waiting.
    auto all_in = [&] {
      for (int i = 0; i < kCallers; ++i) {
        const pid_t t = calling[i].load();
        if (t != self && !(t != 0 && (returned[i] || blocked(t)))) return false;
      }
      return true;
    };
    while (!all_in()) std::this_thread::sleep_for(1ms);
    return quic::build_quic_client_config();
  });
  // The barrier releases all threads together so that their first calls overlap instead of running
  // one after another.
  std::barrier start(kCallers);
  std::vector<std::optional<quic::QuicClientConfig>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      calling[i] = ::gettid();  // from here on, the thread blocks only inside get()
      got[i] = slot.get();
      returned[i] = true;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << "caller " << i;
    // same_build compares against caller 0, so a second build anywhere shows up as a mismatch.
    EXPECT_TRUE(got[i]->same_build(*got[0])) << "caller " << i;
  }
}

// A build that yields nothing is remembered: the second get() returns empty without calling the
// builder again, so builds stays 1.
TEST(QuicConfigSlot, AbsentOutcomeIsFinal) {
  int builds = 0;
  quic::detail::ConfigSlot slot([&]() -> std::optional<quic::QuicClientConfig> {
    ++builds;
    return std::nullopt;
  });
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(slot.get());
  EXPECT_EQ(builds, 1);
}

// quic_client_config() hands every thread a copy of one process-wide build. A direct
// build_quic_client_config() call makes a new build that shares nothing with it.
TEST(QuicConfig, ProcessConfigurationIsSharedByCopies) {
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  std::vector<std::optional<quic::QuicClientConfig>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = quic::quic_client_config();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(got[i]) << "the system trust store and TLS 1.3 are available here";
    EXPECT_TRUE(got[i]->same_build(*got[0])) << "caller " << i;
  }
  EXPECT_FALSE(quic::build_quic_client_config()->same_build(*got[0]))
      << "a separate build shares nothing";
}

// A CA file that gives no certificate makes the whole build yield nothing.
TEST(QuicConfig, TrustFileThatYieldsNoCertificateIsRefused) {
  quic::QuicConfigOptions options;
  options.trust.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(quic::build_quic_client_config(options));
}

// take() removes what it returns and gives the newest ticket first. Each host keeps at most four
// tickets, so of six puts, "1" and "0" are gone. Putting kHosts + 1 distinct hosts leaves exactly
// kHosts of them. Which host is dropped is not checked.
TEST(QuicTicketCache, SingleUseNewestFirstAndBounded) {
  quic::detail::TicketCache cache;
  EXPECT_FALSE(cache.take("h"));
  for (int i = 0; i < 6; ++i) cache.put("h", std::to_string(i));
  EXPECT_EQ(cache.take("h"), "5");
  EXPECT_EQ(cache.take("h"), "4");
  EXPECT_EQ(cache.take("h"), "3");
  EXPECT_EQ(cache.take("h"), "2");
  EXPECT_FALSE(cache.take("h")) << "only the newest four are kept";
  for (std::size_t i = 0; i <= quic::detail::TicketCache::kHosts; ++i) {
    cache.put("host" + std::to_string(i), "t");
  }
  int kept = 0;
  for (std::size_t i = 0; i <= quic::detail::TicketCache::kHosts; ++i) {
    kept += cache.take("host" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(kept, static_cast<int>(quic::detail::TicketCache::kHosts));
}

// The value is process-global and guarded by the lock that lock_last_quic_failure() returns. The
// test expects it empty at this point and resets it at the end, so anything run afterwards also
// sees it empty.
TEST(QuicLastFailure, EmptyAtLaunchThenHoldsWhatWasWritten) {
  EXPECT_FALSE(quic::lock_last_quic_failure().value());
  const auto now = std::chrono::steady_clock::now();
  quic::lock_last_quic_failure().value() = now;
  std::optional<std::chrono::steady_clock::time_point> seen;
  // A read from another thread, through the same lock, must see the time written here.
  std::thread([&] { seen = quic::lock_last_quic_failure().value(); }).join();
  EXPECT_EQ(seen, now);
  quic::lock_last_quic_failure().value().reset();
  EXPECT_FALSE(quic::lock_last_quic_failure().value());
}

// Literals, including bracketed IPv6, come back as exactly one endpoint carrying the given port.
// An empty host or a name with spaces yields nothing.
TEST(QuicSystemResolve, AddressLiteralsAreUsedDirectly) {
  struct Row {
    const char* host;
    udp::endpoint want;
  } rows[] = {
      {"127.0.0.1", ep("127.0.0.1", 8443)},
      {"::1", ep("::1", 8443)},
      {"[::1]", ep("::1", 8443)},
  };
  for (const auto& row : rows) {
    const auto got = quic::system_resolve(row.host, 8443);
    ASSERT_TRUE(got) << row.host;
    ASSERT_EQ(got->size(), 1u) << row.host;
    EXPECT_EQ(got->front(), row.want) << row.host;
  }
  EXPECT_FALSE(quic::system_resolve("", 443));
  EXPECT_FALSE(quic::system_resolve("bad host name", 443));
}

// ---- waiting and cancellation --------------------------------------------------------------

TEST(QuicRunOn, AbandonedWaitReturnsAtOnceAndDiscardsTheLateValue) {
  // release keeps the pool's only thread blocked inside the job until the race has been decided.
  std::latch release(1);  // the job blocks until the race is over
  quic_test::TestRuntime rt;
  asio::thread_pool pool(1);
  std::atomic<bool> job_done{false};
  // rt.run bounds the whole coroutine by kLongWait; an empty result means that bound was hit.
  auto result = rt.run(
      [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto job = quic::detail::run_on<int>(pool.get_executor(), [&] {
          release.wait();
          job_done = true;
          return 1;
        });
        // The timer finishes after 50ms while the job is still blocked. The || operator then
        // cancels the job's side, and index 1 identifies the timer.
        auto r = co_await (quic::detail::nothrow_on_cancel(std::move(job)) ||
                           timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(r.index());
      }(),
      kLongWait);
  // job_done still false shows the race returned without waiting for the job. Releasing the latch
  // afterwards lets the job finish, and its value 1 goes nowhere.
  EXPECT_FALSE(job_done);
  release.count_down();
  ASSERT_TRUE(result) << "the race waited for the blocking job";
  EXPECT_EQ(*result, 1) << "the timer wins";
  pool.join();
  EXPECT_TRUE(job_done);
}

// A stopped pool never runs posted work. Destroying the pool destroys the job unrun, and the
// waiting coroutine must then get an empty value rather than hang.
TEST(QuicRunOn, JobLostWithItsExecutorIsAFailure) {
  quic_test::TestRuntime rt;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  auto result = rt.run(
      [&]() -> asio::awaitable<bool> {
        auto job = quic::detail::run_on<int>(pool->get_executor(), [] { return 1; });
        // Destroys the job without running it, once this coroutine waits for it: the strand runs
        // the reset after the handler that is running now, which ends when the wait begins.
        auto executor = co_await asio::this_coro::executor;
        auto lose = [&pool] { pool.reset(); };
        asio::post(executor, std::move(lose));
        auto value = co_await std::move(job);
        // has_value() false is what counts as failure here.
        co_return value.has_value();
      }(),
      kLongWait);
  ASSERT_TRUE(result) << "the waiter must not hang";
  EXPECT_FALSE(*result);
}

// The notification happens before any wait exists. The wait must still end, yielding a false
// value, so the coroutine returns true. The 5s bound turns a lost notification into a failed
// ASSERT.
TEST(QuicEvent, NotifyBeforeWaitIsNotLost) {
  quic_test::TestRuntime rt;
  auto event = quic::detail::Event::create();
  event->notify();
  auto result = rt.run([&]() -> asio::awaitable<bool> {
    co_return !(co_await quic::detail::wait_for(*event));
  }(), 5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// The resolver stub yields nothing. connect_h3 must return no session and call the stub exactly
// once.
TEST(QuicConnect, UnresolvableHostYieldsNoSession) {
  quic_test::TestRuntime rt;
  std::atomic<int> calls{0};
  auto runtime = rt.runtime([&](const std::string&, std::uint16_t) {
    ++calls;
    return std::optional<std::vector<udp::endpoint>>();
  });
  auto config = quic::build_quic_client_config();
  ASSERT_TRUE(config);
  auto result = rt.run([&]() -> asio::awaitable<bool> {
    auto session = co_await quic::connect_h3(runtime, "nowhere.invalid", 443, *config);
    co_return session.has_value();
  }());
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(calls, 1);
}

// The stub blocks until the latch is released. connect_with_timeout must give kTimedOut after at
// least 200ms without waiting for the stub to return.
TEST(QuicConnect, DeadlineCoversAResolutionThatHangs) {
  std::latch release(1);  // the resolution hangs until the connect is over
  quic_test::TestRuntime rt;
  auto runtime = rt.runtime([&](const std::string&, std::uint16_t) {
    release.wait();
    return std::optional<std::vector<udp::endpoint>>({ep("127.0.0.1", 9)});
  });
  auto config = quic::build_quic_client_config();
  ASSERT_TRUE(config);
  const auto started = std::chrono::steady_clock::now();
  auto result = rt.run(
      [&]() -> asio::awaitable<quic::ConnectOutcome> {
        auto r = co_await quic::connect_with_timeout(runtime, 200ms, "slow.example", 443, *config);
        co_return r.outcome;
      }(),
      kLongWait);
  // Elapsed time is taken before the latch is released, so it measures only the connect and not
  // the later end of the hanging resolution.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  release.count_down();
  ASSERT_TRUE(result) << "the abandoned resolution must not be waited for";
  EXPECT_EQ(*result, quic::ConnectOutcome::kTimedOut);
  // At least 200ms shows the deadline did not fire early. An upper bound is left to kLongWait.
  EXPECT_GE(elapsed, 200ms);
}

}  // namespace
