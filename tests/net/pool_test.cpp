// The idle pool that every worker's downloads share: a connection it lets go (too old, one too
// many) is closed by the worker that owns it, never by the worker that happened to look, also
// when the owner's io_context is not running or goes away; and a connection handed to another
// strand keeps its time-outs on the strand that uses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/net/client_fixture.h"
#include "tests/support/scripted_server.h"

namespace net_test {
namespace {

namespace asio = boost::asio;
using test_support::Exchange;
using test_support::ScriptedTlsServer;

// How many of this process's TCP sockets are connected to 127.0.0.1:`port`: the client's
// connections to a test server that are still open.
std::size_t sockets_to(std::uint16_t port) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  return count;
}

test_support::Script answers_abc() {
  return [](Exchange& x) -> asio::awaitable<void> {
    co_await x.send(test_support::fixed_response(200, "abc"));
  };
}

class PoolTest : public ClientTest {};

TEST_F(PoolTest, AnotherWorkersConnectionThePoolLetsGoIsClosedByItsOwner) {
  // The owner made a connection and went quiet; another worker's request finds it too old, or
  // pushes it out with its own. The owner's io_context then runs again, or is destroyed without
  // running: either way the connection closes there, and only there.
  enum class Then { kOwnerRuns, kOwnerGoes };
  struct Row {
    const char* name;
    std::chrono::milliseconds idle_timeout;
    std::size_t max_idle_per_host;
    bool wait_out_idle;  // else it is pushed out, being one too many
    Then then;
  } rows[] = {
      {"too old, then the owner runs", 20ms, 4, true, Then::kOwnerRuns},
      {"too old, then the owner's context goes", 20ms, 4, true, Then::kOwnerGoes},
      {"one too many, then the owner runs", 60s, 1, false, Then::kOwnerRuns},
      {"one too many, then the owner's context goes", 60s, 1, false, Then::kOwnerGoes},
  };
  for (const auto& row : rows) {
    ScriptedTlsServer server(answers_abc());
    auto settings = settings_for(server.port());
    settings.idle_timeout = row.idle_timeout;
    settings.max_idle_per_host = row.max_idle_per_host;
    auto client = build(settings);

    auto owner = std::make_unique<asio::io_context>();
    EXPECT_EQ(test_support::run_on(*owner, fetch(client, at("zentrova.art"))).body, "abc")
        << row.name;
    // It went idle before run_on returned, so it is past the limit once that much has passed.
    if (row.wait_out_idle) std::this_thread::sleep_for(row.idle_timeout);

    asio::io_context other;
    EXPECT_EQ(test_support::run_on(other, fetch(client, at("zentrova.art"))).body, "abc")
        << row.name;
    EXPECT_EQ(server.accepts(), 2u) << row.name;
    EXPECT_EQ(sockets_to(server.port()), 2u)
        << row.name << ": the other worker closed the owner's connection";

    if (row.then == Then::kOwnerRuns) {
      owner->restart();
      owner->poll();
    } else {
      owner.reset();
    }
    EXPECT_EQ(sockets_to(server.port()), 1u)
        << row.name << ": the owner's connection is still open";
  }
}

TEST_F(PoolTest, ManyWorkersShareThePoolWithAShortIdleLimit) {
  // Sixteen workers, each on an io_context of its own as the runtime's are, fetch from one host
  // through one client whose idle connections last 2 ms. Between requests each idles up to 3 ms,
  // so the others find its connection in the pool fresh, too old or one too many; and each
  // ends its io_context every few requests and starts a new one, as a runtime that stops does,
  // while the others may be letting its connections go. (Under ThreadSanitizer a connection
  // closed by the wrong worker is a reported race.)
  constexpr int kWorkers = 16;
  constexpr int kRounds = 4;
  constexpr int kRequests = 15;  // per round
  constexpr int kAll = kWorkers * kRounds * kRequests;
  ScriptedTlsServer server(answers_abc());
  auto settings = settings_for(server.port());
  settings.idle_timeout = 2ms;
  auto client = build(settings);

  std::atomic<int> right{0};
  std::latch start(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              asio::steady_timer idle(co_await asio::this_coro::executor);
              for (int i = 0; i < kRequests; ++i) {
                auto got = co_await fetch(client, at("zentrova.art"));
                if (!got.error && got.body == "abc" && got.end == net::BodyRead::Kind::kEnd)
                  ++right;
                idle.expires_after(std::chrono::milliseconds((w + i) % 4));
                co_await idle.async_wait(asio::use_awaitable);
              }
            },
            asio::detached);
        io.run();
        // The io_context goes with what the others posted to it after it ran out of work.
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(right.load(), kAll);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kAll));
  EXPECT_EQ(sockets_to(server.port()), 0u) << "connections outlived their io_contexts";
}

TEST_F(PoolTest, AConnectionHandedToAnotherStrandKeepsItsTimeOutsThere) {
  // On an io_context run by several threads, a connection made on one strand is reused on
  // another while the first is busy. The second request gets no answer: its read time-out must
  // fire on the strand that waits, not wait for the one the connection was made on.
  auto served = std::make_shared<std::atomic<int>>(0);
  ScriptedTlsServer server([served](Exchange& x) -> asio::awaitable<void> {
    if (++*served == 1) {
      co_await x.send(test_support::fixed_response(200, "abc"));
    } else {
      co_await x.client_closed(std::chrono::minutes(1));
    }
  });
  auto settings = settings_for(server.port());
  // Waited out on purpose by the second request; the first, answered at once, has room to spare
  // on a busy machine.
  settings.read_timeout = 5s;
  auto client = build(settings);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto made_on = asio::make_strand(io);
  auto reused_on = asio::make_strand(io);

  auto first = asio::co_spawn(made_on, fetch(client, at("zentrova.art")), asio::use_future);
  EXPECT_EQ(first.get().body, "abc");

  std::promise<void> entered;
  std::promise<void> release;
  asio::post(made_on, [&entered, done = release.get_future()] {
    entered.set_value();
    done.wait();
  });
  entered.get_future().wait();

  auto second = asio::co_spawn(reused_on, fetch(client, at("zentrova.art")), asio::use_future);
  // Far above the time-out: only a time-out queued behind the busy strand takes this long.
  const auto status = second.wait_for(60s);
  release.set_value();
  work.reset();
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(status, std::future_status::ready)
      << "the time-out waited for the strand the connection was made on";
  EXPECT_EQ(second.get().error, net::Error::kTimeout);
  EXPECT_EQ(server.accepts(), 1u) << "the connection was not reused";
}

}  // namespace
}  // namespace net_test
