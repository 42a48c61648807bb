// The tray: building it, its menu and icon events, and what reaches plugins and handlers.
#include "harness.h"

#include "trellis/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trellis_test {
namespace {

using ::testing::ElementsAre;

// Four bytes per pixel, all 0x7F, so icon(2, 2) holds 2 * 2 * 4 = 16 bytes. Widening w to size_t
// before multiplying keeps large sizes from wrapping in 32 bits.
trellis::Icon icon(std::uint32_t w, std::uint32_t h) {
  return trellis::Icon{trellis::Bytes(std::size_t{w} * h * 4, 0x7F), w, h};
}

// Gives a builder for tray "main" whose third item "off" is disabled. Both handlers capture `log`
// by reference, so the vector must outlive any event the built tray delivers.
trellis::TrayBuilder two_item_tray(std::vector<std::string>& log) {
  trellis::Menu menu{{{"show", "열기", true}, {"quit", "종료", true}, {"off", "Off", false}}};
  return std::move(trellis::TrayBuilder("main")
                       .icon(icon(2, 2))
                       .tooltip("Trellis Test")
                       .menu(menu)
                       .show_menu_on_left_click(false)
                       .on_menu_event([&log](trellis::App& app, const trellis::MenuEvent& e) {
                         log.push_back("handler:menu:" + e.id);
                         // This exit(0) is what ends the first test's run with code 0.
                         if (e.id == "quit") app.exit(0);
                       })
                       .on_tray_icon_event([&log](trellis::App&, const trellis::TrayIconEvent& e) {
                         // The handler logs describe()'s text with a "handler:" prefix, e.g.
                         // "handler:tray:click".
                         log.push_back("handler:" + describe(trellis::RunEvent(e)));
                       }));
}

// Both tray events and the menu event pass through plugin "p", then the fixture callback, then the
// tray's own handler; the expected log at the end fixes that order. The tray is built inside
// setup, so a build error becomes the setup's error.
TEST(Tray, MenuAndIconEventsGoToPluginsThenCallbackThenHandler) {
  Fixture f;
  f.add_plugin("p");
  f.builder.setup([&](trellis::App& app) -> base::Result<void, std::string> {
    auto tray = two_item_tray(f.log).build(app);
    if (!tray) return base::unexpected(tray.error());
    return {};
  });
  trellis::App app = f.build();
  // The host callback drives the headless host while the app runs; run returns the app's exit
  // code.
  int code = f.run(app, [&](HeadlessHost& h) {
    const auto* tray = h.tray("main");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->spec.tooltip, "Trellis Test");
    EXPECT_FALSE(tray->spec.show_menu_on_left_click);
    ASSERT_EQ(tray->spec.menu.items.size(), 3u);

    h.tray_icon_event({"main", trellis::TrayClick{trellis::MouseButton::left,
                                                  trellis::ButtonState::up, {5, 5}}});
    // The builder set show_menu_on_left_click to false, so only the right click below pops the
    // menu.
    EXPECT_EQ(h.tray("main")->menu_popups, 0);  // the menu stays closed on a left click
    h.tray_icon_event({"main", trellis::TrayClick{trellis::MouseButton::right,
                                                  trellis::ButtonState::up, {5, 5}}});
    EXPECT_EQ(h.tray("main")->menu_popups, 1);
    // A refused click returns false and logs nothing, which is why no "off" or "missing" entries
    // appear in the expected log.
    EXPECT_FALSE(h.tray_menu_click("off"));  // disabled
    EXPECT_FALSE(h.tray_menu_click("missing"));
    EXPECT_TRUE(h.tray_menu_click("quit"));
    // The "quit" handler's exit takes effect asynchronously, so the host pumps until the app
    // stops.
    h.pump_until([&] { return !h.running(); });
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> tray_log;
  // Keeps only tray and menu entries, dropping whatever else the fixture logs.
  for (const auto& l : f.log) {
    if (l.find("tray") != std::string::npos || l.find("menu") != std::string::npos) {
      tray_log.push_back(l);
    }
  }
  EXPECT_THAT(tray_log, ElementsAre("p:tray:click", "callback:tray:click", "handler:tray:click",
                                    "p:tray:click", "callback:tray:click", "handler:tray:click",
                                    "p:menu:quit", "callback:menu:quit", "handler:menu:quit"));
}

TEST(Tray, BuildFailures) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    std::vector<std::string> log;
    EXPECT_FALSE(trellis::TrayBuilder("").build(app).ok()) << "no id";
    // 15 bytes against the 16 that a 2 x 2 icon needs.
    auto bad_icon = trellis::TrayBuilder("a").icon(trellis::Icon{trellis::Bytes(15), 2, 2});
    EXPECT_FALSE(bad_icon.build(app).ok()) << "icon bytes do not match the size";
    trellis::Menu twice{{{"x", "X", true}, {"x", "Y", true}}};
    EXPECT_FALSE(trellis::TrayBuilder("b").menu(twice).build(app).ok()) << "repeated item id";
    trellis::Menu unnamed{{{"", "X", true}}};
    EXPECT_FALSE(trellis::TrayBuilder("c").menu(unnamed).build(app).ok()) << "item without id";

    // After this the host refuses to create trays; its message reaches the caller unchanged and no
    // tray is registered.
    h.fail_tray("no status area");
    auto refused = two_item_tray(log).build(app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no status area");
    EXPECT_EQ(h.tray("main"), nullptr);

    // No menu event ends this run, so exit is requested directly.
    h.request_exit(0);
  });
}

TEST(Tray, IdsAreUnique) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    std::vector<std::string> log;
    ASSERT_TRUE(two_item_tray(log).build(app).ok());
    // The second build reuses id "main" while the first tray exists and is refused.
    EXPECT_FALSE(two_item_tray(log).build(app).ok());
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace trellis_test
