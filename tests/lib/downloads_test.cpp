// The download commands through the dispatcher, against a download host on loopback whose
// connections never come up: each call is its own task, a reload or a cancel ends only its own.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "src/fetch/download_url.h"
#include "tests/lib/lib_fixture.h"
#include "tests/support/unaccepted_listener.h"

namespace {

using namespace lib_test;

std::string link(const std::string& token) {
  return "https://" + std::string(fetch::ALLOWED_DOWNLOAD_HOSTS[1]) +
         "/pelm-api/api/v1/storage/download/" + token;
}

json::object fetch_args(std::string id, std::string url, std::uint64_t channel) {
  return {{"id", std::move(id)},
          {"url", std::move(url)},
          {"name", "report.pdf"},
          {"size", 1024},
          {"onProgress", {{"__TRELLIS_CHANNEL__", channel}}}};
}

Call fetch_call(json::object args) {
  Call c;
  c.command = "fetch_download";
  c.args = std::move(args);
  return c;
}

TEST(DownloadCommands, CallsSettleIndependentlyAndEndByReloadOrCancel) {
  test_support::UnacceptedListener blackhole;
  // Limits no run reaches: the downloads must still wait when the test ends them, however busy
  // the machine.
  fetch::HttpClientSlot slot(fetch::HttpClientOptions{
      .connect_timeout = std::chrono::minutes(10),
      .read_timeout = std::chrono::minutes(10),
      .trust_store = {},
      .resolver = [port = blackhole.port()](std::string_view, std::uint16_t) {
        return std::vector<boost::asio::ip::tcp::endpoint>{
            {boost::asio::ip::address_v4::loopback(), port}};
      }});
  LibApp app;
  app.env->http = &slot;
  app.run([&](HeadlessHost& h) {
    auto reloaded = h.invoke_async(fetch_call(fetch_args("dl-a", link("tokenAAAAAAAAAAAA"), 1)));
    auto cancelled = h.invoke_async(fetch_call(fetch_args("dl-b", link("tokenBBBBBBBBBBBB"), 2)));
    // A third call with a refused link settles at once while the two others wait.
    Answer refused = h.invoke(fetch_call(fetch_args("dl-c", link("short"), 3)));
    EXPECT_EQ(refused.error(), "UNSUPPORTED");
    // The same id while its download runs.
    Answer twice = h.invoke(fetch_call(fetch_args("dl-a", link("tokenAAAAAAAAAAAA"), 4)));
    EXPECT_EQ(twice.error(), "이미 내려받고 있는 파일입니다.");
    EXPECT_FALSE(reloaded->settled);
    EXPECT_FALSE(cancelled->settled);

    EXPECT_TRUE(call(h, "cancel_download", {{"id", "dl-b"}}).ok);
    ASSERT_TRUE(h.pump_until([&] { return cancelled->settled; }));
    EXPECT_EQ(cancelled->error(), "CANCELLED");
    EXPECT_FALSE(reloaded->settled);

    h.page_load("main", trellis::PageLoadKind::started, "trellis://localhost/index.html");
    ASSERT_TRUE(h.pump_until([&] { return reloaded->settled; }));
    EXPECT_EQ(reloaded->error(), "CANCELLED");
    h.request_exit(0);
  });
  // Nothing was created in the Downloads folder.
  EXPECT_TRUE(fs::is_empty(app.downloads()));
}

}  // namespace
