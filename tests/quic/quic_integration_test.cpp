// The HTTP/3 client against a real peer: Caddy on loopback with the test CA, its /stall/ routes
// passed on to a scripted server that stops answering.
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/quic/quic.h"
#include "src/quic/session_access.h"
#include "tests/quic/test_runtime.h"
#include "tests/support/caddy_server.h"
#include "tests/support/example_quic_server.h"
#include "tests/support/pki.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kHost = "zentrova.art";  // a name the test certificate lists
constexpr const char* kUserAgent = "Zentrova-Pelm/1.16.1";
constexpr std::size_t kFileSize = 4 * 1024 * 1024 + 3;
constexpr std::size_t kBigSize = 40 * 1024 * 1024;  // well past the 16 MiB windows
// A time-out that a case waits out on purpose. Long beside the scheduling delays of a busy
// machine, so that "it fired after one time-out" stays apart from "after two".
constexpr std::chrono::milliseconds kTimeOut{1000};
// The bound on a wait that ends by an event, and the deadline of a connect that should succeed:
// far beyond any run.
constexpr std::chrono::seconds kLongWait{30};

// Behind Caddy's /stall/ routes: /stall/head never answers; /stall/body sends a head announcing
// 1000 bytes and 10 of them, then nothing more. Either holds the connection until Caddy gives
// the request up or the suite ends.
asio::awaitable<void> stall(test_support::Exchange& x) {
  if (x.target() == "/stall/body") {
    std::string head = test_support::head(200, {{"Content-Length", "1000"},
                                                {"Content-Type", "application/octet-stream"}}) +
                       "0123456789";
    co_await x.send(std::move(head));
  }
  co_await x.client_closed(std::chrono::minutes(10));
  x.drop();
}

// One Caddy and one runtime for the whole executable.
struct Peer {
  test_support::TempDir site;
  test_support::ScriptedTlsServer stalling{stall};
  std::unique_ptr<test_support::CaddyServer> caddy;
  quic_test::TestRuntime rt{4};
  std::string file = test_support::pseudo_random_bytes(kFileSize, 7);
  std::string big = test_support::pseudo_random_bytes(kBigSize, 9);
  std::optional<quic::QuicClientConfig> config;
};
Peer* peer = nullptr;

class PeerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    peer = new Peer;
    test_support::write_file(peer->site.path() / "file.bin", peer->file);
    test_support::write_file(peer->site.path() / "big.bin", peer->big);
    test_support::write_file(peer->site.path() / "small.txt", "hello over h3\n");
    auto caddy = test_support::CaddyServer::start(peer->site.path(),
                                                  {{"/stall/*", peer->stalling.port()}});
    ASSERT_TRUE(caddy) << caddy.error();
    peer->caddy = std::move(*caddy);
    quic::QuicConfigOptions options;
    options.trust.ca_file = test_support::test_pki().ca_cert;
    peer->config = quic::build_quic_client_config(options);
    ASSERT_TRUE(peer->config);
  }
  void TearDown() override {
    delete peer;
    peer = nullptr;
  }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PeerEnvironment);

std::string url(const std::string& path) { return std::string("https://") + kHost + path; }

quic::QuicRuntime runtime() { return peer->rt.runtime(quic_test::loopback_resolver(peer->caddy->port())); }

asio::awaitable<std::optional<quic::QuicSession>> connect(
    std::optional<quic::QuicClientConfig> config = std::nullopt) {
  co_return co_await quic::connect_h3(runtime(), kHost, 443,
                                      config ? *config : *peer->config);
}

// Reads the body to its end; absent when the source fails first.
asio::awaitable<std::optional<std::string>> read_all(net::BodySource& body) {
  std::string all;
  for (;;) {
    net::BodyRead r = co_await body.next();
    if (r.kind == net::BodyRead::Kind::kFailed) co_return std::nullopt;
    if (r.kind == net::BodyRead::Kind::kEnd) co_return all;
    EXPECT_FALSE(r.bytes.empty()) << "a chunk is never empty";
    all += r.bytes;
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Access-log entries of requests for `uri`, oldest first. Caddy writes an entry once the
// response is done, so this waits for the expected count (or gives up far beyond any run).
std::vector<json::object> logged(const std::string& uri, std::size_t at_least) {
  std::vector<json::object> found;
  for (const auto give_up = std::chrono::steady_clock::now() + kLongWait;;) {
    found.clear();
    for (auto& request : peer->caddy->requests()) {
      if (request.at("uri").as_string() == uri) found.push_back(std::move(request));
    }
    if (found.size() >= at_least || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(20ms);
  }
  return found;
}

TEST(QuicPeer, SessionUsesTls13AndH3AndResumesLater) {
  auto got = peer->rt.run([]() -> asio::awaitable<std::vector<quic::detail::TlsInfo>> {
    std::vector<quic::detail::TlsInfo> seen;
    for (const char* uri : {"/small.txt?first", "/small.txt?second"}) {
      auto session = co_await connect();
      if (!session) break;
      auto response = co_await quic::h3_get(*session, url(uri), kUserAgent, std::nullopt);
      if (!response || response->status != 200) break;
      if (co_await read_all(*response->stream) != "hello over h3\n") break;
      auto reading = quic::detail::SessionAccess::tls_info(*session);
      auto info = co_await std::move(reading);
      if (!info) break;
      seen.push_back(*info);
    }
    co_return seen;
  }());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u) << "two sessions, one request each";
  for (const auto& info : *got) {
    EXPECT_EQ(info.version, GNUTLS_TLS1_3);
    EXPECT_EQ(info.alpn, "h3");
  }
  EXPECT_FALSE((*got)[0].resumed);
  EXPECT_TRUE((*got)[1].resumed)
      << "the second connect resumes the first one's TLS session from the shared cache";

  const auto first = logged("/small.txt?first", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("proto").as_string(), "HTTP/3.0");
  EXPECT_EQ(first[0].at("headers").at("User-Agent").as_array().at(0).as_string(), kUserAgent);
}

struct Part {
  quic::ByteRange range;
  std::optional<quic::H3Response> response;
  std::optional<std::string> body;
};

asio::awaitable<Part> fetch_part(const quic::QuicSession& session, std::string target,
                                 quic::ByteRange range) {
  Part part;
  part.range = range;
  part.response = co_await quic::h3_get(session, target, kUserAgent, range);
  if (part.response) part.body = co_await read_all(*part.response->stream);
  co_return part;
}

TEST(QuicPeer, FourConcurrentRangedGetsOnOneSession) {
  constexpr std::uint64_t kPart = 1024 * 1024 + 1;  // uneven, so the last part is shorter
  auto parts = peer->rt.run([]() -> asio::awaitable<std::vector<Part>> {
    auto session = co_await connect();
    if (!session) co_return std::vector<Part>{};
    auto range = [](std::uint64_t i) {
      const std::uint64_t first = i * kPart;
      return quic::ByteRange{first, std::min<std::uint64_t>(first + kPart, kFileSize) - 1};
    };
    const std::string target = url("/file.bin");
    auto [a, b, c, d] = co_await (fetch_part(*session, target, range(0)) &&
                                  fetch_part(*session, target, range(1)) &&
                                  fetch_part(*session, target, range(2)) &&
                                  fetch_part(*session, target, range(3)));
    std::vector<Part> all;
    for (Part* p : {&a, &b, &c, &d}) all.push_back(std::move(*p));
    co_return all;
  }());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u) << "the session came up";
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const Part& part = (*parts)[i];
    const std::uint64_t length = part.range.last - part.range.first + 1;
    ASSERT_TRUE(part.response) << "part " << i;
    EXPECT_EQ(part.response->status, 206) << "part " << i;
    EXPECT_EQ(part.response->content_range,
              (quic::ContentRange{part.range.first, part.range.last, kFileSize}))
        << "part " << i;
    EXPECT_EQ(part.response->content_length, length) << "part " << i;
    ASSERT_TRUE(part.body) << "part " << i;
    EXPECT_TRUE(*part.body == peer->file.substr(part.range.first, length)) << "part " << i;
  }
  const auto requests = logged("/file.bin", 4);
  std::set<std::string> ranges;
  for (const auto& r : requests) {
    if (r.at("headers").as_object().contains("Range")) {
      ranges.insert(json::value_to<std::string>(r.at("headers").at("Range").at(0)));
    }
  }
  EXPECT_TRUE(ranges.contains("bytes=0-1048576")) << "decimal first-last, both inclusive";
  EXPECT_TRUE(ranges.contains("bytes=3145731-4194306"));
}

TEST(QuicPeer, WholeFileGetSendsNoRange) {
  auto part = peer->rt.run([]() -> asio::awaitable<Part> {
    auto session = co_await connect();
    if (!session) co_return Part{};
    Part p;
    p.response = co_await quic::h3_get(*session, url("/file.bin?whole"), kUserAgent, std::nullopt);
    if (p.response) p.body = co_await read_all(*p.response->stream);
    co_return p;
  }());
  ASSERT_TRUE(part && part->response);
  EXPECT_EQ(part->response->status, 200);
  EXPECT_EQ(part->response->content_length, kFileSize);
  EXPECT_FALSE(part->response->content_range);
  ASSERT_TRUE(part->body);
  EXPECT_TRUE(*part->body == peer->file);
  const auto requests = logged("/file.bin?whole", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].at("headers").as_object().contains("Range"));
}

TEST(QuicPeer, StatusesComeBackAsData) {
  struct Row {
    const char* path;
    std::optional<quic::ByteRange> range;
    std::uint16_t status;
    std::optional<std::uint64_t> length;
  } rows[] = {
      {"/status/401", std::nullopt, 401, std::nullopt},
      {"/status/404", std::nullopt, 404, std::nullopt},
      {"/missing.bin", quic::ByteRange{0, 9}, 404, std::nullopt},
      {"/norange/file.bin", quic::ByteRange{0, 9}, 200, kFileSize},  // range ignored
  };
  for (const auto& row : rows) {
    auto got = peer->rt.run([&]() -> asio::awaitable<std::optional<quic::H3Response>> {
      auto session = co_await connect();
      if (!session) co_return std::nullopt;
      co_return co_await quic::h3_get(*session, url(row.path), kUserAgent, row.range);
    }());
    ASSERT_TRUE(got && *got) << row.path;
    EXPECT_EQ((*got)->status, row.status) << row.path;
    EXPECT_FALSE((*got)->content_range) << row.path;
    if (row.length) {
      EXPECT_EQ((*got)->content_length, row.length) << row.path;
    }
  }
}

TEST(QuicPeer, WrongRootOrNameFailsTheConnect) {
  quic::QuicConfigOptions wrong_root;
  wrong_root.trust.ca_file = test_support::test_pki().other_ca_cert;
  auto other = quic::build_quic_client_config(wrong_root);
  ASSERT_TRUE(other);
  auto wrong_ca = peer->rt.run([&]() -> asio::awaitable<bool> {
    co_return (co_await connect(other)).has_value();
  }());
  ASSERT_TRUE(wrong_ca);
  EXPECT_FALSE(*wrong_ca) << "a chain to another root is refused";

  // The same server reached by a name or an address the certificate does not list must fail;
  // by the address it lists, it is reached.
  struct Row {
    const char* host;
    bool reached;
  } rows[] = {
      {"wrong.example", false}, {"www.zentrova.art", false}, {"::1", false}, {"127.0.0.1", true}};
  for (const Row& row : rows) {
    auto reached = peer->rt.run([&]() -> asio::awaitable<bool> {
      auto session = co_await quic::connect_h3(runtime(), row.host, 443, *peer->config);
      co_return session.has_value();
    }());
    ASSERT_TRUE(reached) << row.host;
    EXPECT_EQ(*reached, row.reached) << row.host << (row.reached ? "" : ": the certificate does not match the host");
  }
}

TEST(QuicPeer, NothingListeningTimesOutAtTheDeadline) {
  // A UDP port nobody reads: bound here, never served.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = silent.local_endpoint().port();
  silent.close();  // now nothing listens there
  const auto started = std::chrono::steady_clock::now();
  auto outcome = peer->rt.run([&]() -> asio::awaitable<quic::ConnectOutcome> {
    auto r = co_await quic::connect_with_timeout(
        peer->rt.runtime(quic_test::loopback_resolver(port)), kTimeOut, kHost, 443, *peer->config);
    co_return r.outcome;
  }());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, quic::ConnectOutcome::kTimedOut);
  EXPECT_GE(elapsed, kTimeOut);
  EXPECT_LT(elapsed, 2 * kTimeOut) << "the connect ends at its deadline";
}

TEST(QuicPeer, IPv4IsTriedBeforeIPv6) {
  // The resolver names an IPv6 address where nothing answers first; were it tried first, the
  // handshake would hang there past the deadline.
  const std::uint16_t port = peer->caddy->port();
  auto resolver = [port](const std::string&, std::uint16_t) {
    return std::optional<std::vector<asio::ip::udp::endpoint>>(
        {asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), port),
         asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)});
  };
  auto outcome = peer->rt.run([&]() -> asio::awaitable<quic::ConnectOutcome> {
    auto r = co_await quic::connect_with_timeout(peer->rt.runtime(resolver), kLongWait, kHost, 443,
                                                 *peer->config);
    co_return r.outcome;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, quic::ConnectOutcome::kSession);
}

TEST(QuicPeer, EndpointIsBoundToItsFamilysUnspecifiedAddress) {
  struct Row {
    const char* target;
    const char* local;
  } rows[] = {{"192.0.2.1", "0.0.0.0"}, {"2001:db8::1", "::"}};
  for (const auto& row : rows) {
    const asio::ip::udp::endpoint target(asio::ip::make_address(row.target), 443);
    auto endpoint = quic::detail::Endpoint::open(peer->rt.io().get_executor(), target);
    if (!endpoint && target.protocol() == asio::ip::udp::v6()) continue;  // no IPv6 here
    ASSERT_TRUE(endpoint) << row.target;
    EXPECT_EQ(endpoint->local().address(), asio::ip::make_address(row.local)) << row.target;
    EXPECT_NE(endpoint->local().port(), 0) << "the system picked a port for " << row.target;
  }
}

TEST(QuicPeer, ConnectWithTimeoutYieldsASessionThatWorks) {
  auto got = peer->rt.run([]() -> asio::awaitable<std::optional<std::uint16_t>> {
    auto r = co_await quic::connect_with_timeout(runtime(), kLongWait, kHost, 443, *peer->config);
    if (r.outcome != quic::ConnectOutcome::kSession || !r.session) co_return std::nullopt;
    auto response = co_await quic::h3_get(*r.session, url("/small.txt"), kUserAgent, std::nullopt);
    if (!response) co_return std::nullopt;
    co_return response->status;
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 200);
}

TEST(QuicPeer, DroppingTheSessionFailsARequestWaitingForItsHead) {
  // Without the drop, only the request time-out would end the request.
  const auto promptly = std::chrono::duration_cast<std::chrono::milliseconds>(
      quic::RequestSettings{}.request_timeout / 6);
  auto got = peer->rt.run([&]() -> asio::awaitable<int> {
    auto session = co_await connect();
    if (!session) co_return -1;
    const std::size_t asked = peer->stalling.requests().size();
    auto drop = [&]() -> asio::awaitable<void> {
      // Once the request waits for its head: the server behind Caddy has it.
      while (peer->stalling.requests().size() == asked) co_await sleep_for(5ms);
      session.reset();
      co_await sleep_for(promptly);  // the request must end long before this
    };
    auto r = co_await (quic::h3_get(*session, url("/stall/head"), kUserAgent, std::nullopt) ||
                       drop());
    if (r.index() != 0) co_return -2;
    co_return std::get<0>(r).has_value() ? 1 : 0;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0) << "-1: no session, -2: the request did not end, 1: it succeeded";
}

TEST(QuicPeer, RequestDeadlineCoversTheHeadAndLeavesTheSessionUsable) {
  quic::RequestSettings settings;
  settings.request_timeout = kTimeOut;
  std::chrono::steady_clock::duration failed_after{};
  auto got = peer->rt.run([&]() -> asio::awaitable<std::optional<std::uint16_t>> {
    auto session = co_await connect();
    if (!session) co_return std::nullopt;
    const auto sent = std::chrono::steady_clock::now();
    auto stalled =
        co_await quic::h3_get(*session, url("/stall/head"), kUserAgent, std::nullopt, settings);
    failed_after = std::chrono::steady_clock::now() - sent;
    if (stalled) co_return std::nullopt;
    auto next = co_await quic::h3_get(*session, url("/small.txt"), kUserAgent, std::nullopt);
    if (!next) co_return std::nullopt;
    co_return next->status;
  }());
  ASSERT_TRUE(got && *got) << "the stalled request fails, the next one succeeds";
  EXPECT_EQ(**got, 200);
  EXPECT_GE(failed_after, kTimeOut);
  EXPECT_LT(failed_after, 2 * kTimeOut) << "the request ends at its deadline";
}

TEST(QuicPeer, EachBodyReadHasItsOwnDeadline) {
  quic::RequestSettings settings;
  settings.read_timeout = kTimeOut;
  struct Seen {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> length;
    std::string first;
    std::vector<net::BodyRead::Kind> kinds;
    std::chrono::steady_clock::duration stalled_read{};
  };
  auto got = peer->rt.run([&]() -> asio::awaitable<std::optional<Seen>> {
    auto session = co_await connect();
    if (!session) co_return std::nullopt;
    auto response =
        co_await quic::h3_get(*session, url("/stall/body"), kUserAgent, std::nullopt, settings);
    if (!response) co_return std::nullopt;
    Seen seen{response->status, response->content_length, {}, {}, {}};
    // Longer than one read's bound: time between reads does not count.
    co_await sleep_for(kTimeOut + kTimeOut / 2);
    auto chunk = co_await response->stream->next();
    seen.kinds.push_back(chunk.kind);
    seen.first = chunk.bytes;
    const auto before = std::chrono::steady_clock::now();
    seen.kinds.push_back((co_await response->stream->next()).kind);
    seen.stalled_read = std::chrono::steady_clock::now() - before;
    seen.kinds.push_back((co_await response->stream->next()).kind);
    co_return seen;
  }());
  ASSERT_TRUE(got && *got);
  const Seen& seen = **got;
  using Kind = net::BodyRead::Kind;
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.length, 1000u);
  EXPECT_EQ(seen.first, "0123456789");
  EXPECT_EQ(seen.kinds, (std::vector<Kind>{Kind::kChunk, Kind::kFailed, Kind::kFailed}));
  EXPECT_GE(seen.stalled_read, kTimeOut);
  EXPECT_LT(seen.stalled_read, 2 * kTimeOut) << "one read waits one time-out";
}

TEST(QuicPeer, AbandonedWaitsReleaseTheirStreamsAndTheSessionGoesOn) {
  auto got = peer->rt.run([]() -> asio::awaitable<std::optional<std::string>> {
    auto session = co_await connect();
    if (!session) co_return std::nullopt;
    // A request abandoned while it waits for its head.
    auto raced = co_await (quic::h3_get(*session, url("/stall/head"), kUserAgent, std::nullopt) ||
                           sleep_for(100ms));
    if (raced.index() != 1) co_return std::nullopt;
    // A body read abandoned while it waits for data: the source stays failed after that.
    auto response = co_await quic::h3_get(*session, url("/stall/body"), kUserAgent, std::nullopt);
    if (!response) co_return std::nullopt;
    (void)co_await response->stream->next();  // the ten bytes
    auto read = co_await (response->stream->next() || sleep_for(100ms));
    if (read.index() != 1) co_return std::nullopt;
    if ((co_await response->stream->next()).kind != net::BodyRead::Kind::kFailed) {
      co_return std::nullopt;
    }
    response.reset();
    auto next = co_await quic::h3_get(*session, url("/small.txt"), kUserAgent, std::nullopt);
    if (!next) co_return std::nullopt;
    co_return co_await read_all(*next->stream);
  }(), 20s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "hello over h3\n");
}

TEST(QuicPeer, SlowReaderGetsPastTheReceiveWindows) {
  auto got = peer->rt.run([]() -> asio::awaitable<std::optional<std::string>> {
    auto session = co_await connect();
    if (!session) co_return std::nullopt;
    auto response = co_await quic::h3_get(*session, url("/big.bin"), kUserAgent, std::nullopt);
    if (!response || response->status != 200) co_return std::nullopt;
    // Let the server fill every window before the first read.
    co_await sleep_for(500ms);
    co_return co_await read_all(*response->stream);
  }(), 120s);
  ASSERT_TRUE(got && *got) << "the body stalled or failed";
  EXPECT_EQ((*got)->size(), kBigSize);
  EXPECT_TRUE(**got == peer->big);
}

TEST(QuicPeer, BodyOutlivingItsSessionFails) {
  auto got = peer->rt.run([]() -> asio::awaitable<std::optional<net::BodyRead::Kind>> {
    auto session = co_await connect();
    if (!session) co_return std::nullopt;
    auto response = co_await quic::h3_get(*session, url("/big.bin"), kUserAgent, std::nullopt);
    if (!response) co_return std::nullopt;
    session.reset();
    for (;;) {
      auto r = co_await response->stream->next();
      if (r.kind != net::BodyRead::Kind::kChunk) co_return r.kind;
    }
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, net::BodyRead::Kind::kFailed) << "40 MiB cannot have arrived before the close";
}

}  // namespace

namespace {

// The CONNECTION_CLOSE frames that a server logged as received.
std::vector<std::string> closes_received(const test_support::ExampleQuicServer& server) {
  std::vector<std::string> frames;
  for (const auto give_up = std::chrono::steady_clock::now() + kLongWait;
       frames.empty() && std::chrono::steady_clock::now() < give_up;) {
    frames.clear();
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("frm rx") != std::string::npos &&
          line.find("CONNECTION_CLOSE") != std::string::npos) {
        frames.push_back(line);
      }
    }
    if (frames.empty()) std::this_thread::sleep_for(20ms);
  }
  return frames;
}

// The server got exactly one close: an application close (frame 0x1d) with code 0, no reason.
void expect_one_application_close_zero(const test_support::ExampleQuicServer& server) {
  const auto closes = closes_received(server);
  ASSERT_EQ(closes.size(), 1u) << server.log();
  EXPECT_NE(closes[0].find("CONNECTION_CLOSE(0x1d)"), std::string::npos) << closes[0];
  EXPECT_NE(closes[0].find("(0x0) "), std::string::npos) << closes[0];
  EXPECT_NE(closes[0].find("reason_len=0"), std::string::npos) << closes[0];
}

TEST(QuicPeer, Http3SetUpFailureClosesWithCodeZeroThenTriesTheNextAddress) {
  // This server leaves the client two unidirectional streams; HTTP/3 needs three.
  auto cramped = test_support::ExampleQuicServer::start(peer->site.path(), 2);
  ASSERT_TRUE(cramped) << cramped.error();
  const std::uint16_t first = (*cramped)->port();
  const std::uint16_t second = peer->caddy->port();
  auto resolver = [first, second](const std::string&, std::uint16_t) {
    const auto loopback = asio::ip::address_v4::loopback();
    return std::optional<std::vector<asio::ip::udp::endpoint>>(
        {asio::ip::udp::endpoint(loopback, first), asio::ip::udp::endpoint(loopback, second)});
  };
  auto got = peer->rt.run([&]() -> asio::awaitable<std::optional<std::uint16_t>> {
    auto session = co_await quic::connect_h3(peer->rt.runtime(resolver), kHost,
                                             443, *peer->config);
    if (!session) co_return std::nullopt;
    auto response = co_await quic::h3_get(*session, url("/small.txt"), kUserAgent, std::nullopt);
    if (!response) co_return std::nullopt;
    co_return response->status;
  }());
  ASSERT_TRUE(got && *got) << "the second address gives the session";
  EXPECT_EQ(**got, 200);
  expect_one_application_close_zero(**cramped);
}

TEST(QuicPeer, DroppedSessionClosesWithCodeZeroAndAnEmptyReason) {
  auto server = test_support::ExampleQuicServer::start(peer->site.path());
  ASSERT_TRUE(server) << server.error();
  auto got = peer->rt.run([&]() -> asio::awaitable<std::optional<std::uint16_t>> {
    auto session = co_await quic::connect_h3(
        peer->rt.runtime(quic_test::loopback_resolver((*server)->port())), kHost, 443,
        *peer->config);
    if (!session) co_return std::nullopt;
    auto response = co_await quic::h3_get(*session, url("/small.txt"), kUserAgent, std::nullopt);
    if (!response) co_return std::nullopt;
    co_return response->status;  // the session is dropped here, the response after it
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 200);
  expect_one_application_close_zero(**server);
}

// Probes during the handshake carry PINGs too; the keep-alive is the first one after them, in
// ms since the server's first packet.
constexpr double kAfterTheHandshake = 2000;

// True once the server's log shows a PING it received after the handshake. Its lines begin with
// the time in ms since the connection began: "I00010012 0x... frm rx 7 1RTT PING(0x01)".
bool keep_alive_arrived(const test_support::ExampleQuicServer& server) {
  std::istringstream log(server.log());
  for (std::string line; std::getline(log, line);) {
    if (line.size() < 9 || line[0] != 'I' || line.find("frm rx") == std::string::npos ||
        line.find(" PING(") == std::string::npos) {
      continue;
    }
    if (std::stod(line.substr(1, 8)) > kAfterTheHandshake) return true;
  }
  return false;
}

// What a server sees of the client's transport settings: the 16 MiB receive windows and the 30 s
// idle time-out in its transport parameters, and a PING once the session has been quiet for 10 s.
TEST(QuicPeer, ServerSeesTheWindowsTheIdleTimeOutAndTheKeepAlive) {
  auto server = test_support::ExampleQuicServer::start(peer->site.path());
  ASSERT_TRUE(server) << server.error();
  auto got = peer->rt.run([&]() -> asio::awaitable<bool> {
    auto session = co_await quic::connect_h3(
        peer->rt.runtime(quic_test::loopback_resolver((*server)->port())), kHost, 443,
        *peer->config);
    if (!session) co_return false;
    // Quiet, nothing but the keep-alive is sent; the session ends once the server has it.
    while (!keep_alive_arrived(**server)) co_await sleep_for(100ms);
    co_return true;
  }());
  ASSERT_TRUE(got && *got) << (*server)->log();

  // The server writes its qlog out once the connection has ended after the client's close.
  auto received = [&](const char* frame_type) {
    for (const auto& event : (*server)->qlog()) {
      if (event.at("name").as_string() != "transport:packet_received") continue;
      for (const auto& frame : event.at("data").at("frames").as_array()) {
        if (frame.at("frame_type").as_string() == frame_type) return true;
      }
    }
    return false;
  };
  for (auto give_up = std::chrono::steady_clock::now() + kLongWait;
       !received("connection_close") && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(50ms);
  }
  std::optional<json::object> params;
  std::vector<double> pings;  // when the server received a PING, in ms since the first packet
  for (const auto& event : (*server)->qlog()) {
    const auto& name = event.at("name").as_string();
    const auto& data = event.at("data").as_object();
    if (name == "transport:parameters_set" && data.at("owner").as_string() == "remote") params = data;
    if (name != "transport:packet_received") continue;
    for (const auto& frame : data.at("frames").as_array()) {
      if (frame.as_object().at("frame_type").as_string() == "ping") {
        pings.push_back(json::value_to<double>(event.at("time")));
      }
    }
  }
  ASSERT_TRUE(params);
  constexpr std::int64_t k16MiB = 16 * 1024 * 1024;
  for (const char* key : {"initial_max_data", "initial_max_stream_data_bidi_local",
                          "initial_max_stream_data_bidi_remote", "initial_max_stream_data_uni"}) {
    EXPECT_EQ(params->at(key).to_number<std::int64_t>(), k16MiB) << key;
  }
  EXPECT_EQ(params->at("max_idle_timeout").to_number<std::int64_t>(), 30000);
  auto keep_alive =
      std::find_if(pings.begin(), pings.end(), [](double t) { return t > kAfterTheHandshake; });
  ASSERT_NE(keep_alive, pings.end()) << "no PING after the handshake";
  // Not before 10 s of quiet (a little slack for the two ends' clocks), and well before 15 s,
  // however late a busy machine runs the client's timer.
  EXPECT_GE(*keep_alive, 9500);
  EXPECT_LT(*keep_alive, 15000);
}

}  // namespace
