// The client against the scripted TLS server on loopback: framing, faults, time-outs, TLS checks,
// connection reuse, cancellation and the CONNECT proxy.
#include <atomic>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"
#include "tests/net/client_fixture.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/scripted_server.h"
#include "tests/support/signal.h"
#include "tests/support/unaccepted_listener.h"

namespace net_test {
namespace {

namespace asio = boost::asio;
using test_support::Exchange;
using test_support::ScriptedTlsServer;
using Kind = net::BodyRead::Kind;
using Clock = std::chrono::steady_clock;

// A time-out that a case waits out on purpose. Long beside the scheduling delays of a busy
// machine, so that "it fired after one time-out" stays apart from "after two".
constexpr std::chrono::milliseconds kTimeOut{1000};
// The bound on a wait that ends by an event: far beyond any run.
constexpr std::chrono::milliseconds kLongWait{30'000};

// A script that sends fixed bytes and then, optionally, ends the connection in some way.
enum class Then { kStay, kClose, kDrop, kReset };
test_support::Script sends(std::string bytes, Then then = Then::kStay) {
  return [bytes, then](Exchange& x) -> asio::awaitable<void> {
    co_await x.send(bytes);
    if (then == Then::kClose) co_await x.close();
    if (then == Then::kDrop) x.drop();
    if (then == Then::kReset) x.reset();
  };
}

using ClientScriptTest = ClientTest;

TEST_F(ClientScriptTest, SendsOnlyHostAndUserAgent) {
  ScriptedTlsServer server(sends(test_support::fixed_response(200, "hello")));
  auto client = build(settings_for(server.port()));

  auto got = fetch_now(client, at("zentrova.art", "/files/a.pdf?v=1"));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "hello");
  auto other_port = fetch_now(client, at("pelm.zentrova.art", "/", 8443));
  EXPECT_EQ(other_port.status, 200u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::string("GET /files/a.pdf?v=1 HTTP/1.1\r\nHost: zentrova.art\r\nUser-Agent: ") + kAgent +
                             "\r\n\r\n");
  EXPECT_EQ(requests[1], std::string("GET / HTTP/1.1\r\nHost: pelm.zentrova.art:8443\r\nUser-Agent: ") + kAgent +
                             "\r\n\r\n");
}

TEST_F(ClientScriptTest, ReadsEveryBodyFraming) {
  using test_support::chunk;
  using test_support::head;
  using test_support::last_chunk;
  struct Row {
    const char* name;
    test_support::Script script;
    std::string body;
    std::optional<std::uint64_t> length;
  } rows[] = {
      {"content-length", sends(test_support::fixed_response(200, "hello world")), "hello world", 11},
      {"empty", sends(head(200, {{"Content-Length", "0"}})), "", 0},
      {"chunked with extension and trailers",
       sends(head(200, {{"Transfer-Encoding", "chunked"}}) + chunk("hello ") + "5;name=value\r\nworld\r\n" +
             last_chunk("X-Checksum: abc\r\n")),
       "hello world", std::nullopt},
      {"chunked, sent byte by byte",
       [](Exchange& x) -> asio::awaitable<void> {
         std::string all = head(200, {{"Transfer-Encoding", "chunked"}}) + chunk("abc") + chunk("defg") + last_chunk();
         for (char c : all) co_await x.send(std::string(1, c));
       },
       "abcdefg", std::nullopt},
      {"close-delimited, ended by close_notify", sends(head(200, {{"Connection", "close"}}) + "until close", Then::kClose),
       "until close", std::nullopt},
      {"interim 100 Continue first", sends("HTTP/1.1 100 Continue\r\n\r\n" + test_support::fixed_response(200, "ok")),
       "ok", 2},
      // A complete body is complete, whatever a faulty server sends after it.
      {"more bytes than stated, in the same read", sends(head(200, {{"Content-Length", "5"}}) + "hello, and more"),
       "hello", 5},
      {"bytes after the last chunk",
       sends(head(200, {{"Transfer-Encoding", "chunked"}}) + chunk("abc") + last_chunk() + "junk"), "abc",
       std::nullopt},
  };
  for (auto& row : rows) {
    ScriptedTlsServer server(row.script);
    auto got = fetch_now(build(settings_for(server.port())), at("zentrova.art"));
    EXPECT_FALSE(got.error) << row.name;
    EXPECT_EQ(got.status, 200u) << row.name;
    EXPECT_EQ(got.end, Kind::kEnd) << row.name;
    EXPECT_EQ(got.body, row.body) << row.name;
    EXPECT_EQ(got.length, row.length) << row.name;
  }
}

TEST_F(ClientScriptTest, BodyFaultsFailTheRead) {
  using test_support::head;
  struct Row {
    const char* name;
    test_support::Script script;
  } rows[] = {
      {"close-delimited cut without close_notify", sends(head(200, {{"Connection", "close"}}) + "partial", Then::kDrop)},
      {"short body, then close_notify", sends(head(200, {{"Content-Length", "10"}}) + "12345", Then::kClose)},
      {"short body, then TCP close", sends(head(200, {{"Content-Length", "10"}}) + "12345", Then::kDrop)},
      {"reset mid-body",
       [](Exchange& x) -> asio::awaitable<void> {
         std::string part = head(200, {{"Content-Length", "10"}}) + "12345";
         co_await x.send(part);
         co_await x.read_by_client();
         x.reset();
       }},
      {"chunked body cut", sends(head(200, {{"Transfer-Encoding", "chunked"}}) + test_support::chunk("abc"), Then::kClose)},
      {"malformed chunk size", sends(head(200, {{"Transfer-Encoding", "chunked"}}) + "zz\r\nabc\r\n0\r\n\r\n")},
  };
  for (auto& row : rows) {
    ScriptedTlsServer server(row.script);
    auto got = fetch_now(build(settings_for(server.port())), at("zentrova.art"));
    EXPECT_FALSE(got.error) << row.name;
    EXPECT_EQ(got.end, Kind::kFailed) << row.name << " read " << got.body;
  }
}

TEST_F(ClientScriptTest, HeadFaultsFailTheRequest) {
  struct Row {
    const char* name;
    test_support::Script script;
    net::Error error;
  } rows[] = {
      {"closed before any byte", sends("", Then::kClose), net::Error::kConnect},
      {"reset before any byte", sends("", Then::kReset), net::Error::kConnect},
      {"closed inside the head", sends("HTTP/1.1 200 OK\r\nContent-Le", Then::kClose),
       net::Error::kConnect},
      {"not HTTP", sends("SSH-2.0-OpenSSH\r\n\r\n"), net::Error::kProtocol},
      {"switching protocols", sends("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"),
       net::Error::kProtocol},
      {"chunked and a length",
       sends(test_support::head(200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}) +
             "3\r\nabc\r\n0\r\n\r\n"),
       net::Error::kProtocol},
      {"two different lengths",
       sends(test_support::head(200, {{"Content-Length", "3"}, {"Content-Length", "4"}}) + "abcd"),
       net::Error::kProtocol},
      {"no head within the read time-out",
       [](Exchange& x) -> asio::awaitable<void> { co_await x.client_closed(kLongWait); },
       net::Error::kTimeout},
  };
  for (auto& row : rows) {
    ScriptedTlsServer server(row.script);
    auto settings = settings_for(server.port());
    if (row.error == net::Error::kTimeout) settings.read_timeout = kTimeOut;
    auto got = fetch_now(build(settings), at("zentrova.art"));
    ASSERT_TRUE(got.error) << row.name;
    EXPECT_EQ(*got.error, row.error) << row.name << ": " << net::to_string(*got.error);
  }
}

TEST_F(ClientScriptTest, ReadTimeOutIsPerReadWithNoTotal) {
  // A head, then silence: the body read fails once one read waited the read time-out.
  ScriptedTlsServer stalls([](Exchange& x) -> asio::awaitable<void> {
    std::string reply = test_support::head(200, {{"Content-Length", "100"}}) + "first";
    co_await x.send(reply);
    co_await x.client_closed(kLongWait);
  });
  auto settings = settings_for(stalls.port());
  settings.read_timeout = kTimeOut;
  auto response = test_support::run_on(io_, build(settings)->get(at("zentrova.art")));
  ASSERT_TRUE(response);
  EXPECT_EQ(test_support::run_on(io_, response->next()).bytes, "first");
  auto started = Clock::now();
  auto stalled = test_support::run_on(io_, response->next());
  auto waited = Clock::now() - started;
  EXPECT_EQ(stalled.kind, Kind::kFailed);
  EXPECT_GE(waited, kTimeOut);
  EXPECT_LT(waited, 2 * kTimeOut) << "one read waits one time-out";

  // A body that trickles for more than two read time-outs in all, never pausing for one,
  // succeeds. Its pauses are a twentieth of the time-out: a busy machine stretches them, never
  // the total below what they add up to.
  constexpr int kBytes = 50;
  ScriptedTlsServer trickles([](Exchange& x) -> asio::awaitable<void> {
    std::string reply = test_support::head(200, {{"Content-Length", std::to_string(kBytes)}});
    co_await x.send(reply);
    for (int i = 0; i < kBytes; ++i) {
      co_await x.pause(kTimeOut / 20);
      co_await x.send("x");
    }
  });
  settings.resolver = test_support::loopback_resolver(trickles.port());
  started = Clock::now();
  auto slow = fetch_now(build(settings), at("zentrova.art"));
  EXPECT_GE(Clock::now() - started, 2 * kTimeOut);
  EXPECT_EQ(slow.end, Kind::kEnd);
  EXPECT_EQ(slow.body, std::string(kBytes, 'x'));
}

TEST_F(ClientScriptTest, ChunksAreAtMostTheReadSize) {
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  ScriptedTlsServer server(sends(test_support::fixed_response(200, body)));
  auto settings = settings_for(server.port());
  settings.read_size = 8 * 1024;
  auto got = fetch_now(build(settings), at("zentrova.art"));
  EXPECT_EQ(got.end, Kind::kEnd);
  EXPECT_TRUE(got.body == body);
  EXPECT_LE(got.largest_chunk, 8u * 1024);
}

TEST_F(ClientScriptTest, CertificateMustChainToTheTrustStoreAndNameTheHost) {
  ScriptedTlsServer server(sends(test_support::fixed_response(200, "ok")));
  const auto& pki = test_support::test_pki();
  struct Row {
    const char* name;
    std::string host;
    net::TrustStore trust;
    std::optional<net::Error> error;
  } rows[] = {
      {"test CA, product host", "pelm.zentrova.art", net::trust_pem_file(pki.ca_cert), std::nullopt},
      {"test CA, loopback address", "127.0.0.1", net::trust_pem_file(pki.ca_cert), std::nullopt},
      {"test CA, localhost", "localhost", net::trust_pem_file(pki.ca_cert), std::nullopt},
      {"test CA, a name the certificate lacks", "wrong.example", net::trust_pem_file(pki.ca_cert), net::Error::kTls},
      {"test CA, a sub-domain it lacks", "www.zentrova.art", net::trust_pem_file(pki.ca_cert), net::Error::kTls},
      {"another CA", "zentrova.art", net::trust_pem_file(pki.other_ca_cert), net::Error::kTls},
      {"the system's roots", "zentrova.art", nullptr, net::Error::kTls},
  };
  for (auto& row : rows) {
    auto settings = settings_for(server.port());
    settings.trust_store = row.trust;
    auto got = fetch_now(build(settings), at(row.host, "/", server.port()));
    EXPECT_EQ(got.error, row.error) << row.name;
    if (!row.error) {
      EXPECT_EQ(got.body, "ok") << row.name;
    }
  }
  EXPECT_EQ(server.requests().size(), 3u) << "a request went out on an unverified connection";
}

TEST_F(ClientScriptTest, ConnectFailures) {
  // Nothing listens on a port just closed.
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  test_support::UnacceptedListener hangs;

  auto settings = settings_for(closed_port);
  EXPECT_EQ(fetch_now(build(settings), at("zentrova.art")).error, net::Error::kConnect);

  settings.resolver = test_support::loopback_resolver(hangs.port());
  settings.connect_timeout = kTimeOut;
  auto client = build(settings);
  auto started = Clock::now();
  EXPECT_EQ(fetch_now(client, at("zentrova.art")).error, net::Error::kTimeout);
  auto waited = Clock::now() - started;
  EXPECT_GE(waited, kTimeOut);
  EXPECT_LT(waited, 2 * kTimeOut) << "one connect waits one time-out";

  settings.resolver = [](std::string_view, std::uint16_t) { return std::vector<asio::ip::tcp::endpoint>{}; };
  EXPECT_EQ(fetch_now(build(settings), at("zentrova.art")).error, net::Error::kResolve);
}

TEST_F(ClientScriptTest, SystemResolverFindsLocalhostAndTriesEachAddress) {
  // localhost may resolve to ::1 first, where nothing listens; the IPv4 address must follow.
  ScriptedTlsServer server(sends(test_support::fixed_response(200, "ok")));
  auto settings = settings_for(server.port());
  settings.resolver = nullptr;
  auto got = fetch_now(build(settings), at("localhost", "/", server.port()));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.body, "ok");
}

TEST_F(ClientScriptTest, ReusesAConnectionOnlyAfterACompleteKeepAliveResponse) {
  using test_support::head;
  // What the server does on the first connection once the client has read the first answer and
  // keeps the connection idle.
  enum class Late { kNothing, kClose, kByte, kResponse };
  const std::string abc = test_support::fixed_response(200, "abc");
  struct Row {
    const char* name;
    std::string reply;  // to every request
    Late late;
    bool read_first_body;
    std::size_t accepts;
  } rows[] = {
      {"keep-alive, body read", abc, Late::kNothing, true, 1},
      {"chunked keep-alive, body read",
       head(200, {{"Transfer-Encoding", "chunked"}}) + test_support::chunk("abc") +
           test_support::last_chunk(),
       Late::kNothing, true, 1},
      {"keep-alive, body dropped unread", abc, Late::kNothing, false, 2},
      {"Connection: close", head(200, {{"Content-Length", "3"}, {"Connection", "close"}}) + "abc",
       Late::kNothing, true, 2},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       Late::kNothing, true, 2},
      {"closed by the server while idle", abc, Late::kClose, true, 2},
      {"a byte beyond the body, in the same read", abc + "!", Late::kNothing, true, 2},
      {"a byte beyond the body, once the response was read", abc, Late::kByte, true, 2},
      // Taken for the next request's answer, it would be the wrong bytes under a good status.
      {"a whole response beyond the body, once the response was read", abc, Late::kResponse, true,
       2},
  };
  for (const auto& row : rows) {
    test_support::Signal first_read;
    std::atomic<std::uint16_t> client_port{0};
    std::atomic<int> served{0};
    ScriptedTlsServer server([&](Exchange& x) -> asio::awaitable<void> {
      // Known before the client can have the answer.
      const bool first = ++served == 1;
      if (first) client_port = x.peer_port();
      co_await x.send(row.reply);
      if (row.late == Late::kNothing || !first) co_return;
      co_await first_read.wait();
      if (row.late == Late::kClose) {
        co_await x.close();
      } else {
        std::string more =
            row.late == Late::kByte ? "!" : test_support::fixed_response(200, "stale");
        co_await x.send(more);
      }
    });
    auto client = build(settings_for(server.port()));
    if (row.read_first_body) {
      EXPECT_EQ(fetch_now(client, at("zentrova.art")).end, Kind::kEnd) << row.name;
    } else {
      auto first = test_support::run_on(io_, client->get(at("zentrova.art")));
      EXPECT_TRUE(first) << row.name;
    }
    first_read.set();
    if (row.late != Late::kNothing) {
      // Until it has reached the idle connection, the client could not know.
      EXPECT_TRUE(test_support::wait_until_unread(client_port, server.port(), kLongWait))
          << row.name;
    }
    auto second = fetch_now(client, at("zentrova.art"));
    EXPECT_EQ(second.body, "abc") << row.name;
    EXPECT_EQ(second.end, Kind::kEnd) << row.name;
    EXPECT_EQ(server.accepts(), row.accepts) << row.name;
  }
}

TEST_F(ClientScriptTest, RetriesOnceWhenAReusedConnectionGivesNoAnswer) {
  // The server answers the first request, then fails the next one on the reused connection.
  // The GET is sent again on a fresh connection.
  struct Row {
    const char* name;
    bool drop;  // else the answer starts with a stray byte
  } rows[] = {
      // As a server closing an idle connection at the moment it is reused would.
      {"dropped unanswered", true},
      // What a server left on the connection after its last response comes before the next
      // answer, which then has no status line.
      {"answered without a status line", false},
  };
  for (const auto& row : rows) {
    auto served = std::make_shared<std::atomic<int>>(0);
    const bool drop = row.drop;
    ScriptedTlsServer server([served, drop](Exchange& x) -> asio::awaitable<void> {
      std::string reply = test_support::fixed_response(200, "abc");
      if (++*served == 2) {
        if (drop) {
          x.drop();
          co_return;
        }
        reply = "!" + reply;
      }
      co_await x.send(reply);
    });
    auto client = build(settings_for(server.port()));
    EXPECT_EQ(fetch_now(client, at("zentrova.art")).body, "abc") << row.name;
    auto second = fetch_now(client, at("zentrova.art"));
    EXPECT_FALSE(second.error) << row.name;
    EXPECT_EQ(second.body, "abc") << row.name;
    EXPECT_EQ(server.accepts(), 2u) << row.name;
    EXPECT_EQ(server.requests().size(), 3u) << row.name;
  }

  // A fresh connection that answers so is an error, not a retry.
  ScriptedTlsServer garbled(sends("!" + test_support::fixed_response(200, "abc")));
  auto fresh = fetch_now(build(settings_for(garbled.port())), at("zentrova.art"));
  EXPECT_EQ(fresh.error, net::Error::kProtocol);
  EXPECT_EQ(garbled.requests().size(), 1u);
}

TEST_F(ClientScriptTest, OutlivesTheIoContextsItRanOn) {
  // The shared client sits in a process-wide slot: an io_context ending must close the idle
  // connections it holds (under ASan a socket outliving its context is a use after free).
  ScriptedTlsServer server(sends(test_support::fixed_response(200, "abc")));
  auto client = build(settings_for(server.port()));
  for (int round = 0; round < 2; ++round) {
    boost::asio::io_context io;
    EXPECT_EQ(test_support::run_on(io, fetch(client, at("zentrova.art"))).body, "abc");
    EXPECT_EQ(test_support::run_on(io, fetch(client, at("zentrova.art"))).body, "abc");
  }
  EXPECT_EQ(server.accepts(), 2u) << "one connection per io_context, reused within it";

  // Two io_contexts alive at once never swap connections: one whose context is not running
  // would never complete a read.
  boost::asio::io_context other;
  EXPECT_EQ(test_support::run_on(io_, fetch(client, at("zentrova.art"))).body, "abc");
  EXPECT_EQ(test_support::run_on(other, fetch(client, at("zentrova.art"))).body, "abc");
  EXPECT_EQ(server.accepts(), 4u);
}

// Races an operation against a cancel, as the download's cancellation wait does: the first to end
// cancels the other.
template <class T>
asio::awaitable<std::variant<T, std::monostate>> race(asio::awaitable<T> operation,
                                                      asio::awaitable<void> cancel) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(operation) || std::move(cancel));
}

asio::awaitable<void> after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Without the cancel, each case below would end only at the client's time-out: that is the
// bound it must stay under.
TEST_F(ClientScriptTest, CancellingGetEndsItPromptlyAndClosesTheConnection) {
  test_support::Signal asked;
  test_support::Signal gone;
  std::atomic<bool> closed{false};
  ScriptedTlsServer server([&](Exchange& x) -> asio::awaitable<void> {
    asked.set();
    closed = co_await x.client_closed(kLongWait);  // never answers
    gone.set();
  });
  auto settings = settings_for(server.port());
  settings.read_timeout = 5s;
  auto client = build(settings);
  auto started = Clock::now();
  // Cancelled once the request is out and the client waits for the head.
  auto raced = test_support::run_on(io_, race(client->get(at("zentrova.art")), asked.wait()));
  EXPECT_EQ(raced.index(), 1u) << "the cancel should win";
  EXPECT_LT(Clock::now() - started, settings.read_timeout);
  ASSERT_TRUE(gone.wait_for(kLongWait));
  EXPECT_TRUE(closed) << "the abandoned request kept its connection";

  // The same while connecting.
  test_support::UnacceptedListener hangs;
  settings.resolver = test_support::loopback_resolver(hangs.port());
  settings.connect_timeout = 5s;
  auto connecting_client = build(settings);
  started = Clock::now();
  auto connecting =
      test_support::run_on(io_, race(connecting_client->get(at("zentrova.art")), after(200ms)));
  EXPECT_EQ(connecting.index(), 1u);
  EXPECT_LT(Clock::now() - started, settings.connect_timeout);
}

TEST_F(ClientScriptTest, CancellingNextFailsTheBodyAndClosesTheConnection) {
  test_support::Signal gone;
  std::atomic<bool> closed{false};
  ScriptedTlsServer server([&](Exchange& x) -> asio::awaitable<void> {
    std::string reply = test_support::head(200, {{"Content-Length", "100"}}) + "some";
    co_await x.send(reply);
    closed = co_await x.client_closed(kLongWait);
    gone.set();
  });
  auto settings = settings_for(server.port());
  settings.read_timeout = 5s;
  auto client = build(settings);
  auto response = test_support::run_on(io_, client->get(at("zentrova.art")));
  ASSERT_TRUE(response);
  auto first = test_support::run_on(io_, response->next());
  EXPECT_EQ(first.bytes, "some");

  auto started = Clock::now();
  auto raced = test_support::run_on(io_, race(response->next(), after(200ms)));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_LT(Clock::now() - started, settings.read_timeout);
  ASSERT_TRUE(gone.wait_for(kLongWait));
  EXPECT_TRUE(closed) << "the cancelled body kept its connection";
  EXPECT_EQ(test_support::run_on(io_, response->next()).kind, Kind::kFailed);
}

class ClientProxyTest : public ClientTest {
 protected:
  ScriptedTlsServer server_{sends(test_support::fixed_response(200, "via"))};
  test_support::ConnectProxy proxy_{{asio::ip::make_address("127.0.0.1"), server_.port()}};

  std::string proxy_url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(proxy_.port());
  }
  // Resolves only the proxy's address; a name asked for means a direct connection.
  std::vector<std::string> asked_;
  net::ClientSettings settings() {
    auto s = settings_for(server_.port());
    s.resolver = [this, direct = test_support::loopback_resolver(server_.port())](std::string_view host,
                                                                                  std::uint16_t port) {
      asked_.emplace_back(host);
      return direct(host, port);
    };
    return s;
  }
};

TEST_F(ClientProxyTest, TunnelsThroughConnect) {
  test_support::ScopedEnv proxy("https_proxy", proxy_url());
  auto client = build(settings());
  auto got = fetch_now(client, at("zentrova.art", "/a.bin"));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.body, "via");
  auto tunnels = proxy_.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0], std::string("CONNECT zentrova.art:443 HTTP/1.1\r\nHost: zentrova.art:443\r\nUser-Agent: ") +
                            kAgent + "\r\n\r\n");
  EXPECT_EQ(asked_, std::vector<std::string>{"127.0.0.1"}) << "the target's name must be left to the proxy";
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].find("Host: zentrova.art\r\n"), std::string::npos);

  // The tunnel is a connection like any other: reused for the next request.
  EXPECT_EQ(fetch_now(client, at("zentrova.art", "/b.bin")).body, "via");
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(ClientProxyTest, SendsProxyCredentials) {
  test_support::ScopedEnv proxy("HTTPS_PROXY", proxy_url("pelm:s%3Acret@"));
  auto got = fetch_now(build(settings()), at("zentrova.art"));
  EXPECT_EQ(got.body, "via");
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_NE(proxy_.requests()[0].find("\r\nProxy-Authorization: Basic cGVsbTpzOmNyZXQ=\r\n"), std::string::npos)
      << proxy_.requests()[0];
}

TEST_F(ClientProxyTest, NoProxyGoesDirect) {
  test_support::ScopedEnv proxy("https_proxy", proxy_url());
  test_support::ScopedEnv bypass("no_proxy", "example.org,zentrova.art");
  auto got = fetch_now(build(settings()), at("pelm.zentrova.art"));
  EXPECT_EQ(got.body, "via");
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(asked_, std::vector<std::string>{"pelm.zentrova.art"});
}

TEST_F(ClientProxyTest, RefusedTunnelFailsTheConnect) {
  test_support::ScopedEnv proxy("https_proxy", proxy_url());
  proxy_.refuse_with(407);
  auto got = fetch_now(build(settings()), at("zentrova.art"));
  EXPECT_EQ(got.error, net::Error::kConnect);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace net_test
