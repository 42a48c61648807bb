// Page channels: order, acceptance, large messages, and the end of a page.
#include "harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace trellis_test {
namespace {

using ::testing::ElementsAre;

// "open_channel" keeps the channel the page passed as "onProgress".
struct ChannelFixture : Fixture {
  // Holds the channel from the last open_channel call; it is empty until then.
  std::optional<trellis::Channel> channel;
  ChannelFixture() {
    builder.invoke_handler([this](trellis::InvokeRecord& r) {
      // Returning false leaves other commands to the rest of the invoke handling; true means this
      // handler answered the call.
      if (r.command != "open_channel") return false;
      auto c = trellis::arg_channel(r, "onProgress");
      // A missing or malformed "onProgress" argument rejects the call with the parser's error.
      if (!c) {
        r.resolver.reject(c.error());
        return true;
      }
      channel = *c;
      r.resolver.resolve();
      return true;
    });
  }
  void open(HeadlessHost& h, std::uint64_t id, std::string webview = "main") {
    Call call;
    call.webview = std::move(webview);
    call.command = "open_channel";
    // The page passes a channel as an object whose marker key holds its id.
    call.args = json::object{{"onProgress", json::object{{"__TRELLIS_CHANNEL__", id}}}};
    // An ASSERT in this void helper returns only from open, not from the test that called it.
    ASSERT_TRUE(h.invoke(call).ok);
    ASSERT_TRUE(channel.has_value());
  }
};

TEST(Channel, MessagesFromAWorkerArriveInSendOrder) {
  ChannelFixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    f.open(h, 7);
    std::thread worker([&] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(f.channel->send("{\"received\":" + std::to_string(i) + "}"));
      }
    });
    worker.join();
    // Sends from a worker are queued; pumping delivers all 200, with indexes 0 to 199 in send
    // order.
    h.pump_until([&] { return h.window("main")->channel_messages.size() == 200; });
    auto values = h.channel_values("main", 7);
    ASSERT_EQ(values.size(), 200u);
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(values[i], json::value({{"received", i}})) << i;
      EXPECT_EQ(h.window("main")->channel_messages[i].index, static_cast<std::uint64_t>(i));
    }
    h.request_exit(0);
  });
}

TEST(Channel, LargeMessagesAreCollectedInTheirPlace) {
  ChannelFixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    f.open(h, 3);
    // At 20000 characters the message is too large to be put inline, so the page fetches it by its
    // fetch_id, while the small ones arrive inline.
    const std::string big = "\"" + std::string(20000, 'x') + "\"";
    EXPECT_TRUE(f.channel->send("1"));
    EXPECT_TRUE(f.channel->send(big));
    EXPECT_TRUE(f.channel->send("3"));
    h.pump();
    const auto& raw = h.window("main")->channel_messages;
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_FALSE(raw[1].json_text.has_value());  // too big for a script: collected by the page
    EXPECT_THAT(h.channel_values("main", 3),
                ElementsAre(json::value(1), json::parse(big), json::value(3)));
    // Collected once: a second fetch of the same message finds nothing.
    Call again;
    again.command = "plugin:__trellis|fetch_channel";
    again.args = json::object{{"message", raw[1].fetch_id}};
    // channel_values already fetched this message, so a second fetch fails.
    EXPECT_FALSE(h.invoke(again).ok);
    h.request_exit(0);
  });
}

TEST(Channel, RefusesTextThatIsNotJson) {
  ChannelFixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    f.open(h, 1);
    // Text that does not parse as JSON, the empty string included, is refused at send and never
    // reaches the page.
    for (const char* bad : {"", "1); alert(1", "{\"a\":", "undefined"}) {
      EXPECT_FALSE(f.channel->send(bad)) << bad;
    }
    h.pump();
    EXPECT_TRUE(h.window("main")->channel_messages.empty());
    h.request_exit(0);
  });
}

TEST(Channel, EndsWithItsPage) {
  ChannelFixture f;
  trellis::App app = f.build(with_windows({"second"}));
  f.run(app, [&](HeadlessHost& h) {
    f.open(h, 1);
    // Accepted, then the page navigates before the message is handed over: the new page must not
    // see it.
    EXPECT_TRUE(f.channel->send("\"old page\""));
    h.page_load("main", trellis::PageLoadKind::started, "trellis://localhost/index.html");
    EXPECT_TRUE(h.window("main")->channel_messages.empty());
    // Once the page has started loading again, the channel refuses sends.
    EXPECT_FALSE(f.channel->send("\"after reload\""));

    f.open(h, 1, "second");
    EXPECT_TRUE(f.channel->send("1"));
    // Closing the window that opened the channel ends the channel too.
    h.close_window("second");
    EXPECT_FALSE(f.channel->send("2"));
    h.request_exit(0);
  });
  // After the application has ended nothing accepts messages.
  EXPECT_FALSE(f.channel->send("3"));
}

}  // namespace
}  // namespace trellis_test
