// The notifications plugin on the headless host with in-memory toasts: permission answers, what a
// notification shows (read back by the toast stand-in's own parser), batches, failures, and the
// commands that make no sense on this desktop.
#include "plugin_test_util.h"

#include "platform/linux/toasts_linux.h"
#include "platform/memory/toasts_memory.h"
#include "trellis/plugins/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plugins_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every command the plugin answers. build() grants each one to the window "main", so a refusal
// seen in these tests comes from the plugin itself and not from the grant.
constexpr const char* kCommands[] = {
    "batch",         "cancel",          "check_permissions",     "create_channel",
    "delete_channel", "get_active",     "get_pending",           "is_permission_granted",
    "list_channels", "notify",          "permission_state",      "register_action_types",
    "register_listener", "remove_active", "remove_listener",     "request_permission",
    "show"};

// toasts and f are declared before app so that both are initialized when the constructor's build()
// reads them to initialize app.
struct Notifications {
  std::shared_ptr<platform::MemoryToasts> toasts = std::make_shared<platform::MemoryToasts>();
  Fixture f;
  trellis::App app;
  Notifications() : app(build()) {}

  // The two texts of each shown notification.
  std::vector<std::vector<std::string>> shown() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : toasts->shown()) {
      // Each toast's XML is read back with the platform's own parser, so the test checks the texts
      // shown rather than how they were escaped. A toast that does not parse becomes the single
      // text "<unreadable>" and fails any comparison.
      auto content = platform::read_toast_content(s.xml);
      out.push_back(content ? content->texts : std::vector<std::string>{"<unreadable>"});
    }
    return out;
  }

 private:
  trellis::App build() {
    trellis::Config c = trellis_test::make_config();
    for (const char* cmd : kCommands) {
      // The key joins the plugin prefix and the command name with "|", the same form the calls
      // use, e.g. "plugin:notification|notify".
      c.grant.granted["plugin:notification|" + std::string(cmd)] = {
          trellis_test::for_window("main")};
    }
    // The plugin gets the same shared toasts object the test reads, so whatever it shows is
    // visible through toasts->shown().
    f.builder.plugin(trellis::plugins::make_notification({.toasts = toasts}));
    return f.build(std::move(c));
  }
};

TEST(Notification, PermissionReadsAsGranted) {
  Notifications n;
  n.f.run(n.app, [&](HeadlessHost& h) {
    // Permission is never asked of anyone here; each of the four permission queries answers as
    // granted, each in its own shape.
    EXPECT_EQ(call(h, "plugin:notification|is_permission_granted").value, json::value(true));
    EXPECT_EQ(call(h, "plugin:notification|request_permission").value, "granted");
    EXPECT_EQ(call(h, "plugin:notification|permission_state").value, "granted");
    EXPECT_EQ(call(h, "plugin:notification|check_permissions").value,
              (json::object{{"display", "granted"}}));
    h.request_exit(0);
  });
}

TEST(Notification, ShowsTitleAndBodyNatively) {
  Notifications n;
  n.f.run(n.app, [&](HeadlessHost& h) {
    // The title mixes non-ASCII text with XML special characters, and the body holds a control
    // character and a closing tag. Specials read back as written, and the \x01 is dropped, so
    // "a\x01b</text>" reads back as "ab</text>". The icon does not appear among the texts.
    Answer a = call(h, "plugin:notification|notify",
                    {{"options", {{"title", "새 메일 <3> & \"more\""}, {"body", "a\x01" "b</text>"},
                                  {"icon", "x.png"}}}});
    EXPECT_TRUE(a.ok) << a.error();
    // On success, notify answers null and no id.
    EXPECT_EQ(a.value, json::value(nullptr));
    // show takes the same options as notify. A missing body reads back as an empty second text,
    // not as a missing one.
    EXPECT_TRUE(call(h, "plugin:notification|show", {{"options", {{"title", "only a title"}}}}).ok);
    EXPECT_THAT(n.shown(), ElementsAre(ElementsAre("새 메일 <3> & \"more\"", "ab</text>"),
                                       ElementsAre("only a title", "")));
    EXPECT_EQ(n.toasts->shown().at(0).app_id, "art.test.trellis");

    EXPECT_TRUE(call(h, "plugin:notification|batch",
                     {{"notifications", json::array{{{"title", "one"}}, {{"title", "two"}}}}})
                    .ok);
    // The two earlier toasts plus the batch's two give four.
    EXPECT_EQ(n.shown().size(), 4u);
    // One bad entry: nothing of the batch is shown.
    Answer bad = call(h, "plugin:notification|batch",
                      {{"notifications", json::array{{{"title", "three"}}, {{"body", "x"}}}}});
    // The error names the field that failed, here the title missing from the second entry.
    EXPECT_THAT(bad.error(), HasSubstr("`title` must be a string"));
    EXPECT_EQ(n.shown().size(), 4u);
    h.request_exit(0);
  });
}

TEST(Notification, RefusesWhatItCannotShow) {
  Notifications n;
  n.f.run(n.app, [&](HeadlessHost& h) {
    struct Row {
      const char* name;
      json::value args;
      const char* error;
    };
    // Each row must be refused before any toast is made, and the row's name labels a failed
    // expectation. A schedule is refused outright rather than ignored.
    const Row rows[] = {
        {"no options", json::object(), "invalid args `options`"},
        {"options not an object", {{"options", "hi"}}, "expected an object"},
        {"no title", {{"options", {{"body", "b"}}}}, "`title` must be a string"},
        {"body not text", {{"options", {{"title", "t"}, {"body", 3}}}}, "`body` must be a string"},
        {"scheduled", {{"options", {{"title", "t"}, {"schedule", {{"at", 1}}}}}},
         "scheduled notifications"},
    };
    for (const auto& row : rows) {
      EXPECT_THAT(call(h, "plugin:notification|notify", row.args).error(), HasSubstr(row.error))
          << row.name;
    }
    // No refused call left a toast behind.
    EXPECT_THAT(n.toasts->shown(), IsEmpty());

    // Here the toast call itself fails; the failure code set on the in-memory toasts surfaces in
    // the command's error in hexadecimal form.
    n.toasts->show_error = platform::kEFail;
    EXPECT_THAT(call(h, "plugin:notification|notify", {{"options", {{"title", "t"}}}}).error(),
                HasSubstr("0x80004005"));
    h.request_exit(0);
  });
}

TEST(Notification, AnswersTheCommandsOfOtherSystems) {
  Notifications n;
  n.f.run(n.app, [&](HeadlessHost& h) {
    // cancel and get_pending answer as though nothing were pending, with null and an empty array.
    // The commands in the loop are refused with a message naming the desktop.
    EXPECT_EQ(call(h, "plugin:notification|cancel", {{"notifications", json::array{1}}}).value,
              json::value(nullptr));
    EXPECT_EQ(call(h, "plugin:notification|get_pending").value, json::array());
    for (const char* c : {"get_active", "remove_active", "register_action_types",
                          "register_listener", "remove_listener", "create_channel",
                          "delete_channel", "list_channels"}) {
      Answer a = call(h, "plugin:notification|" + std::string(c));
      EXPECT_FALSE(a.ok) << c;
      EXPECT_THAT(a.error(), HasSubstr("not available on this desktop")) << c;
    }
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace plugins_test
