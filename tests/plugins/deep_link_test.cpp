// The deep-link handler on the headless host: which argument lists carry a link, the new-URL
// event, the current link, the start-up arguments and the settings it refuses.
#include "plugin_test_util.h"

#include "trellis/plugins/deep_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugins_test {
namespace {

using trellis::plugins::DeepLink;
using trellis::plugins::kNewUrlEvent;
using ::testing::HasSubstr;

const json::value kSchemes = {{"desktop", {{"schemes", json::array{"x-trellis"}}}}};

trellis::Config config_with(json::value settings = kSchemes) {
  auto c = granting({"plugin:deep-link|get_current", "plugin:deep-link|register",
                     "plugin:deep-link|is_registered"});
  c.plugin_settings["deep-link"] = std::move(settings);
  return c;
}

TEST(DeepLink, TakesExactlyTwoEntriesWhoseSecondIsAUrlOfAConfiguredScheme) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Row rows[] = {
      {"program and link", {"/opt/app", "x-trellis://notification?user=u1&route=/chat"},
       "x-trellis://notification?user=u1&route=/chat"},
      {"scheme in capitals", {"app", "X-Trellis://n"}, "x-trellis://n"},
      {"blanks around the URL", {"app", " x-trellis://n "}, "x-trellis://n"},
      {"no entries", {}, std::nullopt},
      {"program only", {"app"}, std::nullopt},
      {"link alone", {"x-trellis://n"}, std::nullopt},
      {"link and one more", {"app", "x-trellis://n", "--autostart"}, std::nullopt},
      {"flag before the link", {"app", "--autostart", "x-trellis://n"}, std::nullopt},
      {"another scheme", {"app", "https://example.com/x"}, std::nullopt},
      {"a longer scheme", {"app", "x-trellis-2://n"}, std::nullopt},
      {"not a URL", {"app", "x-trellis"}, std::nullopt},
      {"a flag", {"app", "--smoke-test"}, std::nullopt},
  };
  DeepLink state({"x-trellis"});
  for (const auto& row : rows) {
    EXPECT_EQ(state.link_of(row.args), row.link) << row.name;
  }
  EXPECT_EQ(DeepLink({}).link_of({"app", "x-trellis://n"}), std::nullopt) << "no schemes";
}

TEST(DeepLink, ALaunchLinkBecomesCurrentAndReachesThePage) {
  Fixture f;
  f.builder.plugin(trellis::plugins::make_deep_link({.args = std::vector<std::string>{"app"}}));
  trellis::App app = f.build(config_with());
  f.run(app, [&](HeadlessHost& h) {
    auto state = app.try_state<DeepLink>();
    ASSERT_TRUE(state);
    EXPECT_EQ(call(h, "plugin:deep-link|get_current").value, json::value(nullptr));
    ASSERT_TRUE(listen(h, kNewUrlEvent, 7));
    const auto& events = h.window("main")->events;

    EXPECT_FALSE(state->handle_second_launch(app, {"app", "x-trellis://a", "more"}));
    EXPECT_FALSE(state->handle_second_launch(app, {"app", "https://example.com/"}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(call(h, "plugin:deep-link|get_current").value, json::value(nullptr));

    EXPECT_TRUE(state->handle_second_launch(app, {"app", "x-trellis://a?route=/mail"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, kNewUrlEvent);
    EXPECT_EQ(json::parse(events[0].payload_json), (json::array{"x-trellis://a?route=/mail"}));
    EXPECT_EQ(call(h, "plugin:deep-link|get_current").value,
              (json::array{"x-trellis://a?route=/mail"}));

    // A later link replaces the earlier one; a list without one leaves it.
    EXPECT_TRUE(state->handle_second_launch(app, {"app", "x-trellis://b"}));
    EXPECT_FALSE(state->handle_second_launch(app, {"app"}));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(call(h, "plugin:deep-link|get_current").value, (json::array{"x-trellis://b"}));

    // The application hands the lists over itself: the plugin does not also act on a hand-over,
    // which would emit every link twice.
    h.second_launch({"app", "x-trellis://c"}, "/");
    EXPECT_EQ(events.size(), 2u);
    h.request_exit(0);
  });
}

TEST(DeepLink, LooksAtTheProcessArgumentsAtStartUp) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    json::value current;
  };
  const Row rows[] = {
      {"a link", {"app", "x-trellis://start"}, json::array{"x-trellis://start"}},
      {"a link and a flag", {"app", "--autostart", "x-trellis://start"}, nullptr},
      {"no link", {"app", "--autostart"}, nullptr},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.builder.plugin(trellis::plugins::make_deep_link({.args = row.args}));
    trellis::App app = f.build(config_with());
    f.run(app, [&](HeadlessHost& h) {
      EXPECT_EQ(call(h, "plugin:deep-link|get_current").value, row.current) << row.name;
      EXPECT_TRUE(h.window("main")->events.empty()) << row.name;
      h.request_exit(0);
    });
  }
}

TEST(DeepLink, RefusesSettingsItCannotUse) {
  struct Row {
    const char* name;
    json::value settings;
    const char* error;  // nullptr: accepted
  };
  const Row rows[] = {
      {"no schemes", json::object(), nullptr},
      {"null", nullptr, nullptr},
      {"empty list", {{"desktop", {{"schemes", json::array()}}}}, nullptr},
      {"not an object", json::array{"x"}, "must be an object"},
      {"desktop not an object", {{"desktop", json::array()}}, "`desktop` must be an object"},
      {"schemes a string", {{"desktop", {{"schemes", "x-trellis"}}}}, "must be an array"},
      {"scheme a number", {{"desktop", {{"schemes", json::array{1}}}}}, "not a URL scheme"},
      {"scheme with a blank", {{"desktop", {{"schemes", json::array{"x y"}}}}}, "not a URL scheme"},
      {"scheme with a colon", {{"desktop", {{"schemes", json::array{"x:"}}}}}, "not a URL scheme"},
      {"scheme starting with a digit", {{"desktop", {{"schemes", json::array{"1x"}}}}},
       "not a URL scheme"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.builder.plugin(trellis::plugins::make_deep_link({.args = std::vector<std::string>{}}));
    auto built = f.builder.build(config_with(row.settings), f.host);
    if (!row.error) {
      EXPECT_TRUE(built.ok()) << row.name << ": " << (built ? "" : built.error());
    } else {
      ASSERT_FALSE(built.ok()) << row.name;
      EXPECT_THAT(built.error(), HasSubstr("plugin `deep-link` failed to initialize")) << row.name;
      EXPECT_THAT(built.error(), HasSubstr(row.error)) << row.name;
    }
  }
}

TEST(DeepLink, SchemeRegistrationIsLeftToTheInstaller) {
  Fixture f;
  f.builder.plugin(trellis::plugins::make_deep_link({.args = std::vector<std::string>{}}));
  trellis::App app = f.build(config_with());
  f.run(app, [&](HeadlessHost& h) {
    for (const char* c : {"plugin:deep-link|register", "plugin:deep-link|is_registered"}) {
      Answer a = call(h, c, {{"protocol", "x-trellis"}});
      EXPECT_FALSE(a.ok) << c;
      EXPECT_THAT(a.error(), HasSubstr("not available on this system")) << c;
    }
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace plugins_test
