// The client against Caddy, a real HTTPS server, on loopback.
#include <cstdio>
#include <memory>
#include <string>

#include "tests/net/client_fixture.h"
#include "tests/support/caddy_server.h"

namespace net_test {
namespace {

class CaddyClientTest : public ClientTest {
 protected:
  void SetUp() override {
    big_ = test_support::pseudo_random_bytes(3 * 1024 * 1024 + 17);
    test_support::write_file(site_.path() / "big.bin", big_);
    test_support::write_file(site_.path() / "small.txt", "small file\n");
    auto caddy = test_support::CaddyServer::start(site_.path());
    ASSERT_TRUE(caddy) << caddy.error();
    caddy_ = std::move(*caddy);
  }

  test_support::TempDir site_;
  std::string big_;
  std::unique_ptr<test_support::CaddyServer> caddy_;
};

TEST_F(CaddyClientTest, GetsAFileByAUrlWithoutAPort) {
  // The download URL names no port; the resolver seam takes it to Caddy's.
  auto client = build(settings_for(caddy_->port()));
  auto response = test_support::run_on(io_, client->get(std::string("https://zentrova.art/big.bin")));
  ASSERT_TRUE(response) << net::to_string(response.error()) << "\n" << caddy_->logs();
  auto got = test_support::run_on(io_, read_all(*response));
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.length, big_.size());
  EXPECT_EQ(got.end, net::BodyRead::Kind::kEnd);
  EXPECT_EQ(got.body.size(), big_.size());
  EXPECT_TRUE(got.body == big_) << "bytes differ";
  EXPECT_LE(got.largest_chunk, 64u * 1024);

  // The address itself, through the system's resolution of a literal.
  auto settings = settings_for(caddy_->port());
  settings.resolver = nullptr;
  auto direct = fetch_now(build(settings), at("127.0.0.1", "/small.txt", caddy_->port()));
  EXPECT_EQ(direct.body, "small file\n") << caddy_->logs();
}

TEST_F(CaddyClientTest, StatusesComeBackAsResponsesAndRedirectsAreNotFollowed) {
  auto client = build(settings_for(caddy_->port()));
  struct Row {
    const char* path;
    unsigned status;
  } rows[] = {
      {"/status/401", 401}, {"/status/404", 404}, {"/status/500", 500},
      {"/redirect", 302},   {"/missing.bin", 404},
  };
  for (const Row& row : rows) {
    auto got = fetch_now(client, at("pelm.zentrova.art", row.path));
    ASSERT_FALSE(got.error) << row.path << ": " << net::to_string(*got.error);
    EXPECT_EQ(got.status, row.status) << row.path;
    EXPECT_EQ(got.end, net::BodyRead::Kind::kEnd) << row.path;
  }
  EXPECT_EQ(caddy_->logs().find("/redirected"), caddy_->logs().rfind("/redirected"))
      << "only the Location header may name the target";
}

std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && !std::feof(pipe.get())) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get());
    out.append(buffer, n);
  }
  return out;
}

// The fixture's own routes, seen through other clients: Range honoured on files, removed on
// /norange/, and the same files over HTTP/3.
TEST_F(CaddyClientTest, FixtureHonoursRangeExceptOnTheNoRangeRouteAndSpeaksHttp3) {
  auto status_of = [&](const std::string& path) {
    return output_of("curl -s -o /dev/null -w '%{http_code}' --http1.1 -r 0-9 --cacert " +
                     test_support::test_pki().ca_cert + " https://127.0.0.1:" + std::to_string(caddy_->port()) +
                     path);
  };
  EXPECT_EQ(status_of("/big.bin"), "206");
  EXPECT_EQ(status_of("/norange/big.bin"), "200");

  test_support::TempDir downloads;
  std::string port = std::to_string(caddy_->port());
  // The bound only keeps a client that never ends from holding the case; no run comes near it.
  output_of("timeout 30 gtlsclient -q --exit-on-all-streams-close --download=" +
            downloads.path().string() + " 127.0.0.1 " + port + " https://localhost:" + port +
            "/small.txt 2>&1");
  EXPECT_EQ(test_support::read_file(downloads.path() / "small.txt"), "small file\n") << caddy_->logs();
}

}  // namespace
}  // namespace net_test
