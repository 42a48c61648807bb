// Events between pages and native code, and the core modules' commands the page reaches.
#include "harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trellis_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one page call from the command, its arguments and the calling web view (by default
// "main") and returns the Answer from the host's invoke. The key and origin keep Call's defaults,
// which the invoke tests show pass the key check and count as the own origin.
Answer call(HeadlessHost& h, std::string command, json::value args = json::object(),
            std::string webview = "main") {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.webview = std::move(webview);
  return h.invoke(c);
}

// Starts from make_config() with a second window "side" and grants it only listen and emit. Every
// other command stays granted to "main" alone, so calls from "side" can reach nothing but the
// event commands.
trellis::Config two_windows() {
  auto config = with_windows({"side"});
  // The lists already hold make_config's entry for "main", so appending leaves each key granted to
  // both windows.
  for (const char* key : {"plugin:event|listen", "plugin:event|emit"}) {
    config.grant.granted[key].push_back(for_window("side"));
  }
  return config;
}

// Listeners: "main" listens for deep-link with handler 4 and for "other" with handler 5, and
// "side" listens for deep-link with handler 9. Each emit is then counted per window. The test also
// checks that a delivery lists only the handler ids for its name, and that unlisten and a new page
// load drop listeners.
TEST(Events, ReachOnlyTheListenersOfTheirName) {
  Fixture f;
  trellis::App app = f.build(two_windows());
  f.run(app, [&](HeadlessHost& h) {
    // listen answers with the handler id it was given, here 4.
    EXPECT_EQ(call(h, "plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 4}}).value,
              json::value(4));
    EXPECT_TRUE(call(h, "plugin:event|listen", {{"event", "other"}, {"handler", 5}}).ok);
    EXPECT_TRUE(
        call(h, "plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 9}}, "side").ok);

    // The payload arrives as serialized JSON text. Main's delivery lists handler 4 only: 5 listens
    // for another name, and 9 belongs to "side".
    ASSERT_TRUE(app.emit("deep-link://new-url", json::array{"x-test://a"}).ok());
    ASSERT_EQ(h.window("main")->events.size(), 1u);
    const auto& e = h.window("main")->events[0];
    EXPECT_EQ(e.event, "deep-link://new-url");
    EXPECT_EQ(e.payload_json, R"(["x-test://a"])");
    EXPECT_THAT(e.handlers, ElementsAre(4));
    // "side" gets its own single delivery, for handler 9.
    EXPECT_EQ(h.window("side")->events.size(), 1u);

    // emit_to targets "side" alone, so main stays at 1 and side rises to 2. A null payload is
    // accepted.
    ASSERT_TRUE(app.emit_to("side", "deep-link://new-url", nullptr).ok());
    EXPECT_EQ(h.window("main")->events.size(), 1u);
    EXPECT_EQ(h.window("side")->events.size(), 2u);

    // The page's own emit reaches the listeners of every web view.
    EXPECT_TRUE(call(h, "plugin:event|emit", {{"event", "other"}, {"payload", 1}}, "side").ok);
    // Handler 5 still listens on main, so the page's emit from "side" becomes main's second event.
    EXPECT_EQ(h.window("main")->events.back().event, "other");

    // unlisten names the handler under eventId. With 5 gone, main has no listener for "other", so
    // the next emit adds nothing: main stays at 2 and its last event is still the page's emit.
    EXPECT_TRUE(call(h, "plugin:event|unlisten", {{"event", "other"}, {"eventId", 5}}).ok);
    ASSERT_TRUE(app.emit("other", 2).ok());
    EXPECT_EQ(h.window("main")->events.back().event, "other");
    EXPECT_EQ(h.window("main")->events.size(), 2u);

    // A new page starts without listeners.
    h.page_load("main", trellis::PageLoadKind::started, "trellis://localhost/");
    // Handler 4 belonged to the page that was replaced, so this emit leaves main at 2.
    ASSERT_TRUE(app.emit("deep-link://new-url", nullptr).ok());
    EXPECT_EQ(h.window("main")->events.size(), 2u);

    // Event names are validated. emit refuses a name with a space and the empty name, and listen
    // refuses a name containing a quote.
    EXPECT_FALSE(app.emit("bad name", nullptr).ok());
    EXPECT_FALSE(app.emit("", nullptr).ok());
    EXPECT_THAT(call(h, "plugin:event|listen", {{"event", "a\"b"}, {"handler", 1}}).error(),
                HasSubstr("invalid event name"));
    // Asks for exit with code 0, which ends the run that f.run started.
    h.request_exit(0);
  });
}

// Checks the exact script text. The event name becomes a quoted JS string, the payload JSON is
// inserted unquoted as a literal (its "</script>" text unchanged), and the handler ids become an
// array.
TEST(Events, DeliveryScriptsQuoteNamesAndCarryPayloadsAsJson) {
  trellis::EventDelivery d{"e:1", R"({"a":"</script>"})", {3, 4}};
  EXPECT_EQ(trellis::event_delivery_script(d),
            R"(window.__TRELLIS__&&window.__TRELLIS__.__event("e:1",{"a":"</script>"},[3,4]))");
  // The first two fields become __channel's first two arguments. With inline text present, the
  // message goes as {value:...} and the last field (0) does not appear.
  trellis::ChannelDelivery inline_msg{2, 5, std::string("{\"received\":1}"), 0};
  EXPECT_EQ(trellis::channel_delivery_script(inline_msg),
            R"(window.__TRELLIS__&&window.__TRELLIS__.__channel(2,5,{value:{"received":1}}))");
  // With no inline text, the last field, 11, becomes the fetch id that the page uses to get the
  // message.
  trellis::ChannelDelivery large{2, 6, std::nullopt, 11};
  EXPECT_EQ(trellis::channel_delivery_script(large),
            "window.__TRELLIS__&&window.__TRELLIS__.__channel(2,6,{fetch:11})");
}

// Checks where each answer comes from. name and version come from config.package rather than
// product_name or version, identifier from config.identifier, trellis_version from the library
// constant, and bundle_type from config.bundle_type.
TEST(CoreCommands, ApplicationFacts) {
  Fixture f;
  auto config = make_config();
  config.bundle_type = "deb";
  // The name and version answers come from the package, not from the identity.
  config.package = {"Trellis Test Package", "0.3.2-rc.1", "a test", "trellis-test", "someone"};
  trellis::App app = f.build(std::move(config));
  f.run(app, [&](HeadlessHost& h) {
    const std::pair<const char*, json::value> rows[] = {
        {"plugin:app|name", "Trellis Test Package"},
        {"plugin:app|version", "0.3.2-rc.1"},
        {"plugin:app|identifier", "art.test.trellis"},
        {"plugin:app|trellis_version", json::string(trellis::kTrellisVersion)},
        {"plugin:app|bundle_type", "deb"},
        {"plugin:app|supports_multiple_windows", true},
    };
    for (const auto& [command, value] : rows) {
      Answer a = call(h, command);
      // The command is streamed into each failure so a broken row can be identified.
      EXPECT_TRUE(a.ok) << command << ": " << a.error();
      EXPECT_EQ(a.value, value) << command;
    }
    // Granted, but nothing here can carry them out: refused with the command's name.
    for (const char* command : {"plugin:menu|new", "plugin:window|activity_name"}) {
      // Both commands are granted in make_config, so the refusal comes from the host lacking
      // support, not the ACL error.
      EXPECT_EQ(call(h, command).error(),
                std::string("command `") + command + "` is not supported by this host");
    }
    h.request_exit(0);
  });
}

// Back-button listeners are registered with a page channel and removed by its channelId. Removing
// the same channel twice fails, a registration without a handler fails, and a page load clears the
// registrations.
TEST(CoreCommands, ApplicationListenersLastUntilRemovedOrTheNextPage) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    // The handler is a page channel object, the same shape arg_channel reads in the argument
    // tests.
    auto listen = [&](std::uint64_t channel) {
      return call(h, "plugin:app|register_listener",
                  {{"event", "back-button"}, {"handler", {{"__TRELLIS_CHANNEL__", channel}}}});
    };
    auto remove = [&](std::uint64_t channel) {
      return call(h, "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", channel}});
    };
    EXPECT_TRUE(listen(7).ok);
    EXPECT_TRUE(remove(7).ok);
    // Channel 7 is already gone, so the second removal fails with an error naming the event and
    // the channel.
    EXPECT_EQ(remove(7).error(), "no listener of `back-button` on the channel 7");
    EXPECT_THAT(call(h, "plugin:app|register_listener", {{"event", "back-button"}}).error(),
                HasSubstr("`handler`"));
    // A new page starts without the listeners of the one before.
    EXPECT_TRUE(listen(3).ok);
    // Reloading main drops channel 3, so the removal below fails.
    h.page_load("main", trellis::PageLoadKind::started, "trellis://localhost/");
    EXPECT_FALSE(remove(3).ok);
    h.request_exit(0);
  });
}

// Known folders are set on the host before the build. The app data directories are the folder
// joined with the identifier, for example "/r" plus "art.test.trellis". The downloads error text
// passes through unchanged.
TEST(CoreCommands, PathsOfTheApplication) {
  Fixture f;
  f.host->set_known_folder(trellis::KnownFolder::roaming_app_data, std::filesystem::path("/r"));
  f.host->set_known_folder(trellis::KnownFolder::local_app_data, std::filesystem::path("/l"));
  // A PathResult holding an error stands for a folder the host cannot provide.
  f.host->set_known_folder(trellis::KnownFolder::downloads,
                           trellis::PathResult(base::unexpected(std::string("no Downloads folder"))));
  trellis::App app = f.build();
  EXPECT_EQ(app.path().app_data_dir().value(), "/r/art.test.trellis");
  EXPECT_EQ(app.path().app_local_data_dir().value(), "/l/art.test.trellis");
  EXPECT_EQ(app.path().download_dir().error(), "no Downloads folder");
  f.run(app, [&](HeadlessHost& h) {
    struct Row {
      const char* command;
      const char* args;
      const char* value;  // JSON, or nothing for an error
    };
    // Worked cases: "a/../b" under appLocalData normalizes to ".../b", while the absolute "/etc"
    // is refused. download fails with the host error, and home, never set here, fails too. join
    // normalizes "b/../c" to "c" and refuses a number. extname gives only the last suffix ("gz")
    // without its dot. basename strips the given ext and a trailing slash.
    const Row rows[] = {
        {"plugin:path|resolve_directory", R"({"directory":"appData"})", R"("/r/art.test.trellis")"},
        {"plugin:path|resolve_directory", R"({"directory":"appLocalData","path":"a/../b"})",
         R"("/l/art.test.trellis/b")"},
        {"plugin:path|resolve_directory", R"({"directory":"appData","path":"/etc"})", nullptr},
        {"plugin:path|resolve_directory", R"({"directory":"download"})", nullptr},
        {"plugin:path|resolve_directory", R"({"directory":"home"})", nullptr},
        {"plugin:path|join", R"({"paths":["a","b/../c"]})", R"("a/c")"},
        {"plugin:path|join", R"({"paths":["a",1]})", nullptr},
        {"plugin:path|resolve", R"({"paths":["/x","y","..","z"]})", R"("/x/z")"},
        {"plugin:path|normalize", R"({"path":"/a/./b//c"})", R"("/a/b/c")"},
        {"plugin:path|dirname", R"({"path":"/a/b.txt"})", R"("/a")"},
        {"plugin:path|dirname", R"({"path":"b.txt"})", R"(".")"},
        {"plugin:path|extname", R"({"path":"/a/b.tar.gz"})", R"("gz")"},
        {"plugin:path|extname", R"({"path":"/a/b"})", R"("")"},
        {"plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", R"("b")"},
        {"plugin:path|basename", R"({"path":"/a/dir/"})", R"("dir")"},
        {"plugin:path|is_absolute", R"({"path":"a/b"})", "false"},
    };
    for (const auto& r : rows) {
      // The table keeps the arguments as JSON text, parsed once per call.
      Answer a = call(h, r.command, json::parse(r.args));
      if (r.value) {
        EXPECT_TRUE(a.ok) << r.command << " " << r.args << ": " << a.error();
        EXPECT_EQ(a.value, json::parse(r.value)) << r.command << " " << r.args;
      } else {
        EXPECT_FALSE(a.ok) << r.command << " " << r.args;
      }
    }
    h.request_exit(0);
  });
}

// app_data_dir fails for an empty identifier, "..", or one containing either slash, even though
// the roaming folder is set. Each of these fails to name exactly one folder below "/r".
TEST(CoreCommands, IdentifierMustBeOneFolderName) {
  for (const char* id : {"", "..", "a/b", "a\\b"}) {
    // A new fixture per identifier, so each build gets its own host.
    Fixture f;
    f.host->set_known_folder(trellis::KnownFolder::roaming_app_data, std::filesystem::path("/r"));
    auto config = make_config();
    config.identifier = id;
    trellis::App app = f.build(std::move(config));
    EXPECT_FALSE(app.path().app_data_dir().ok()) << id;
  }
}

// Calls without a label address main, the calling web view's window, and the sizes come from
// make_config's 1440x940. An unknown label gives a not-found error naming it.
TEST(CoreCommands, WindowQueriesAndTheFrameCommands) {
  Fixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_EQ(call(h, "plugin:window|is_decorated").value, json::value(true));
    EXPECT_EQ(call(h, "plugin:window|inner_size", {{"label", "main"}}).value,
              json::parse(R"({"width":1440,"height":940})"));
    EXPECT_EQ(call(h, "plugin:window|title").value, json::value("Trellis Test"));
    EXPECT_EQ(call(h, "plugin:window|get_all_windows").value, json::array{"main"});
    EXPECT_EQ(call(h, "plugin:window|current_monitor").value.at("name"), json::value("headless-1"));
    EXPECT_EQ(call(h, "plugin:webview|get_all_webviews").value,
              json::parse(R"([{"label":"main","windowLabel":"main"}])"));
    EXPECT_EQ(call(h, "plugin:webview|webview_size").value,
              json::parse(R"({"width":1440,"height":940})"));
    EXPECT_EQ(call(h, "plugin:window|is_decorated", {{"label", "ghost"}}).error(),
              "window `ghost` not found");

    EXPECT_TRUE(call(h, "plugin:window|start_dragging").ok);
    // drags counts start_dragging calls on the headless window.
    EXPECT_EQ(h.window("main")->drags, 1);
    // On this resizable window, toggle_maximize and then internal_toggle_maximize each flip the
    // state: first to true, then back to false.
    EXPECT_TRUE(call(h, "plugin:window|toggle_maximize").ok);
    EXPECT_EQ(call(h, "plugin:window|is_maximized").value, json::value(true));
    EXPECT_TRUE(call(h, "plugin:window|internal_toggle_maximize").ok);
    EXPECT_EQ(call(h, "plugin:window|is_maximized").value, json::value(false));
    EXPECT_TRUE(call(h, "plugin:window|minimize").ok);
    EXPECT_TRUE(h.window("main")->state.minimized);
    EXPECT_TRUE(call(h, "plugin:webview|internal_toggle_devtools").ok);
    EXPECT_EQ(h.window("main")->devtools_toggles, 1);

    // From here minimize on main fails, and the command returns the injected text unchanged as its
    // error.
    h.fail_window_command("main", trellis::WindowCommandKind::minimize, "refused");
    EXPECT_EQ(call(h, "plugin:window|minimize").error(), "refused");

    // Closing main, the only window, ends the run, so the script waits for the host to stop
    // instead of calling request_exit.
    EXPECT_TRUE(call(h, "plugin:window|close").ok);  // the page's close button
    h.pump_until([&] { return !h.running(); });
  });
}

// With resizable false, internal_toggle_maximize still answers ok but leaves maximized false.
TEST(CoreCommands, InternalToggleLeavesAFixedSizeWindowAlone) {
  Fixture f;
  auto config = make_config();
  // windows[0] is make_config's "main".
  config.windows[0].resizable = false;
  trellis::App app = f.build(std::move(config));
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_TRUE(call(h, "plugin:window|internal_toggle_maximize").ok);
    EXPECT_FALSE(h.window("main")->state.maximized);
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace trellis_test
