// The dispatcher: exact names, the argument tables, the success values, where the bodies run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/downloads/downloads.h"
#include "src/fetch/active_downloads.h"
#include "src/lib/dispatcher.h"
#include "src/lib/services/autostart.h"
#include "src/lib/services/utf16le.h"
#include "tests/lib/lib_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using lib::Command;
using namespace lib_test;

// The tests compare only the start of the error, through rfind(..., 0) == 0, so whatever the
// framework appends after the key and command names may vary without breaking them.
std::string arg_error_prefix(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`";
}

// True only for a call that has settled and failed with the framework's generic argument error;
// rfind at position 0 works as a starts-with check, so a body's own error never counts.
bool is_arg_error(const Answer& a) {
  return a.settled && !a.ok && a.error().rfind("invalid args `", 0) == 0;
}

TEST(Dispatcher, MatchesEachNameExactly) {
  // All 24 command names with their enum values; each name must map to exactly its own value.
  const std::pair<const char*, Command> table[] = {
      {"launched_hidden", Command::launched_hidden},
      {"focus_main_window", Command::focus_main_window},
      {"autostart_is_enabled", Command::autostart_is_enabled},
      {"autostart_enable", Command::autostart_enable},
      {"autostart_disable", Command::autostart_disable},
      {"read_refresh_token", Command::read_refresh_token},
      {"store_refresh_token", Command::store_refresh_token},
      {"delete_refresh_token", Command::delete_refresh_token},
      {"copy_email_signature", Command::copy_email_signature},
      {"show_workspace_notification", Command::show_workspace_notification},
      {"cancel_download", Command::cancel_download},
      {"fetch_download", Command::fetch_download},
      {"save_download", Command::save_download},
      {"reveal_download", Command::reveal_download},
      {"push_token", Command::push_token},
      {"push_delete_token", Command::push_delete_token},
      {"take_push_route", Command::take_push_route},
      {"mobile_background", Command::mobile_background},
      {"mobile_system_bars", Command::mobile_system_bars},
      {"mobile_update_check", Command::mobile_update_check},
      {"mobile_update_status", Command::mobile_update_status},
      {"mobile_update_download", Command::mobile_update_download},
      {"mobile_update_install", Command::mobile_update_install},
      {"mobile_update_settings", Command::mobile_update_settings},
  };
  // runs_as_task answers a bool, so summing it over the table counts the task commands: 13 of the
  // 24, with the rest answered directly.
  int tasks = 0;
  for (const auto& [name, command] : table) {
    EXPECT_EQ(lib::match_command(name), command) << name;
    tasks += lib::runs_as_task(command);
  }
  EXPECT_EQ(tasks, 13);
  // Spot checks on both sides of the split, so a count of 13 reached with the wrong members still
  // fails.
  for (Command c : {Command::fetch_download, Command::save_download, Command::reveal_download,
                    Command::mobile_system_bars, Command::push_token}) {
    EXPECT_TRUE(lib::runs_as_task(c));
  }
  for (Command c :
       {Command::cancel_download, Command::launched_hidden, Command::show_workspace_notification}) {
    EXPECT_FALSE(lib::runs_as_task(c));
  }

  // Near misses: an empty name, a missing or extra letter, other letter case, leading or trailing
  // whitespace, a hyphen for an underscore and a plugin-style name. match_command must find none
  // of them, so matching is exact and byte for byte.
  for (const char* name :
       {"", "push_toke", "Push_token", "PUSH_TOKEN", "push_token ", " push_token", "push_token\n",
        "show_workspace_notificationx", "plugin:app|version", "fetch-download", "launched_hiddeN",
        "mobile_update_checks"}) {
    EXPECT_FALSE(lib::match_command(name)) << "[" << name << "]";
  }
}

TEST(Dispatcher, NamesOutsideTheTableGetTheFrameworkNotFoundError) {
  LibApp app;
  EXPECT_EQ(app.run([](HeadlessHost& h) {
    // Names that match_command refuses, including 28 copies of 'a' and names with a trailing space
    // or tab, must each reach the framework's not-found answer rather than a body.
    for (std::string name :
         std::vector<std::string>{"push_toke", std::string(28, 'a'), "Launched_hidden",
                                  "launched_hidden ", "focus_main_window\t"}) {
      Answer a = call(h, name);
      EXPECT_FALSE(a.ok) << name;
      // The framework's message quotes the name exactly as sent, whitespace included.
      EXPECT_EQ(a.error(), "command `" + name + "` not found") << name;
    }
    // Ends the run with code 0, which run() returns and the outer EXPECT_EQ checks.
    h.request_exit(0);
  }),
            0);
}

// For every command with arguments: each key missing, null or of another type rejects the call
// with the framework's argument error naming that key, before the body has done anything; with
// every key missing the first key of the table is named; extra keys are ignored.
TEST(Dispatcher, ArgumentsAreReadInTableOrderBeforeTheBodyRuns) {
  // One row per command that takes arguments: a valid argument object, plus one wrongly typed
  // value for each key.
  struct Row {
    std::string command;
    json::object valid;
    // Kept in the order the command reads its keys; front() is the key expected in the error when
    // no argument is sent at all.
    std::vector<std::pair<std::string, json::value>> wrong;  // key, a value of another type
  };
  // An object under the framework's channel key; the fetch_download row uses it as its valid
  // onProgress value, while a plain string counts as the wrong type.
  const json::value channel = {{"__TRELLIS_CHANNEL__", 1}};
  // Each valid object is only well typed. Values such as url "nope" or path "/nowhere" let the
  // body run and then refuse, which keeps side effects small.
  std::vector<Row> rows = {
      {"store_refresh_token", {{"value", "tok"}}, {{"value", 5}}},
      {"copy_email_signature",
       {{"html", "<b>x</b>"}, {"plain", "x"}, {"sourceOnly", false}},
       {{"html", true}, {"plain", json::array()}, {"sourceOnly", "false"}}},
      {"show_workspace_notification",
       {{"userId", "u-1"}, {"route", "/chat"}, {"body", "hi"}},
       {{"userId", 42}, {"route", json::object()}, {"body", false}}},
      {"cancel_download", {{"id", "abc"}}, {{"id", 7}}},
      {"fetch_download",
       {{"id", "d1"}, {"url", "nope"}, {"name", "a.pdf"}, {"size", 10}, {"onProgress", channel}},
       {{"id", 1}, {"url", 2}, {"name", 3}, {"size", "10"}, {"onProgress", "channel"}}},
      {"reveal_download", {{"path", "/nowhere"}}, {{"path", 1}}},
      {"mobile_system_bars", {{"dark", true}}, {{"dark", "true"}}},
  };
  // Replaces the opener so that any reveal that reaches the platform is noted instead of
  // performed.
  LibApp app;
  bool revealed = false;
  app.plugins.opener.show_item = [&](const std::string&) -> trellis::plugins::OpenStatus {
    revealed = true;
    return {};
  };
  app.run([&](HeadlessHost& h) {
    for (const Row& row : rows) {
      for (const auto& [key, wrong] : row.wrong) {
        // Three broken copies of the valid object for the current key: the key removed, set to
        // null, or set to a value of another type.
        json::object missing = row.valid;
        missing.erase(key);
        json::object null_value = row.valid;
        null_value[key] = nullptr;
        json::object other_type = row.valid;
        other_type[key] = wrong;
        // Each copy has only one bad key, so the key named in the error shows that every key is
        // checked on its own.
        for (const json::object& args : {missing, null_value, other_type}) {
          Answer a = call(h, row.command, args);
          EXPECT_TRUE(is_arg_error(a))
              << row.command << " " << json::serialize(args) << " -> " << json::serialize(a.value);
          EXPECT_EQ(a.error().rfind(arg_error_prefix(row.command, key), 0), 0u)
              << row.command << " " << json::serialize(args) << " -> " << a.error();
        }
      }
      // With every key missing, the error must name the first key of the table, which shows that
      // the keys are read in order and the first failure stops the rest.
      Answer none = call(h, row.command, json::object());
      EXPECT_EQ(none.error().rfind(arg_error_prefix(row.command, row.wrong.front().first), 0), 0u)
          << row.command << " -> " << none.error();
      // Arguments that are a JSON array instead of an object are refused with the argument error
      // too.
      Answer not_an_object = call(h, row.command, json::array{1, 2});
      EXPECT_TRUE(is_arg_error(not_an_object)) << row.command;

      json::object extra = row.valid;
      extra["unlisted"] = "ignored";
      // "sourceonly" differs from "sourceOnly" only in letter case; it is treated as one more
      // unknown key and does not replace the real value.
      extra["sourceonly"] = 1;
      Answer with_extra = call(h, row.command, extra);
      // Settled without an argument error means the body ran. It may still fail for its own
      // reasons, as fetch_download does on the url "nope".
      EXPECT_TRUE(with_extra.settled) << row.command;
      EXPECT_FALSE(is_arg_error(with_extra)) << row.command << " -> " << with_extra.error();
    }
    h.request_exit(0);
  });
  // Only the calls with extra keys reached the bodies.
  EXPECT_EQ(app.credentials->call_count(), 1);
  // One clipboard open, from copy_email_signature's extra-key call.
  EXPECT_EQ(app.clipboard->open_attempts(), 1);
  // One toast, from show_workspace_notification's extra-key call.
  EXPECT_EQ(app.toasts->shown().size(), 1u);
  EXPECT_FALSE(revealed);  // the extra-key call named a path that was never saved
}

TEST(Dispatcher, LaunchedHiddenReadsTheArgumentsAfresh) {
  // The flag counts only as the whole, exact argument "--autostart", wherever it stands in the
  // list. Other case, an attached value, surrounding text or the flag inside a link all answer
  // false.
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{}, false},
      {{"--autostart"}, true},
      {{"--smoke-test", "--autostart"}, true},
      {{"--Autostart"}, false},
      {{"--AUTOSTART"}, false},
      {{"--autostart=1"}, false},
      {{"--autostart "}, false},
      {{"x--autostart"}, false},
      {{"--autostart-now"}, false},
      {{"zentrova-pelm://notification?x=--autostart"}, false},
  };
  LibApp app;
  app.run([&](HeadlessHost& h) {
    for (const auto& [args, expected] : rows) {
      // The arguments change between calls on the same running app; each answer must follow the
      // arguments current at that call.
      app.set_args(args);
      Answer a = call(h, "launched_hidden");
      ASSERT_TRUE(a.ok);
      // The failure message names the last argument, or nothing for the empty row.
      EXPECT_EQ(a.value, json::value(expected)) << (args.empty() ? "" : args.back());
    }
    h.request_exit(0);
  });
}

TEST(Dispatcher, MobileStubsAnswerTheirFixedValues) {
  LibApp app;
  app.run([&](HeadlessHost& h) {
    Answer push = call(h, "push_token");
    ASSERT_TRUE(push.ok);
    // The serialized form fixes the answer's shape: configured false, then a null token, in that
    // key order.
    EXPECT_EQ(json::serialize(push.value), R"({"configured":false,"token":null})");

    Answer route = call(h, "take_push_route");
    ASSERT_TRUE(route.ok);
    // Checked as a string so that an empty route can't pass as null.
    EXPECT_TRUE(route.value.is_string());
    EXPECT_EQ(route.value, json::value(""));

    // Both answer success with a null value and take no arguments.
    for (const char* name : {"push_delete_token", "mobile_background"}) {
      Answer a = call(h, name);
      EXPECT_TRUE(a.ok && a.value.is_null()) << name;
    }
    for (bool dark : {true, false}) {
      Answer a = call(h, "mobile_system_bars", {{"dark", dark}});
      EXPECT_TRUE(a.ok && a.value.is_null()) << dark;
    }
    // All five update commands fail with the fixed error "UNSUPPORTED" rather than with the
    // framework's not-found error.
    for (const char* name :
         {"mobile_update_check", "mobile_update_status", "mobile_update_download",
          "mobile_update_install", "mobile_update_settings"}) {
      Answer a = call(h, name);
      EXPECT_FALSE(a.ok) << name;
      EXPECT_EQ(a.error(), "UNSUPPORTED") << name;
    }

    // Succeeds with null on a plain launch as well, where the window isn't hidden.
    Answer focus = call(h, "focus_main_window");
    EXPECT_TRUE(focus.ok && focus.value.is_null());
    h.request_exit(0);
  });
}

TEST(Dispatcher, FocusMainWindowBringsTheWindowForwardAndIgnoresFailures) {
  // Launched with "--autostart", so the main window starts hidden, as the first assertion checks.
  LibApp app({"--autostart"});
  app.run([&](HeadlessHost& h) {
    ASSERT_FALSE(h.window("main")->state.visible);
    // Makes the host refuse only the unminimise step, to show that the command carries on and
    // still answers success.
    h.fail_window_command("main", trellis::WindowCommandKind::unminimize, "refused");
    Answer a = call(h, "focus_main_window");
    EXPECT_TRUE(a.ok && a.value.is_null());
    const auto& s = h.window("main")->state;
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.focused);  // the focus step still ran after the refused unminimise
    h.request_exit(0);
  });
}

TEST(Dispatcher, AutostartCommandsUseTheProductName) {
  LibApp app;
  app.run([&](HeadlessHost& h) {
    Answer on = call(h, "autostart_enable");
    EXPECT_TRUE(on.ok && on.value.is_null()) << on.error();
    // The Run entry is stored under the product name in the key lib::RUN_KEY.
    auto run_value = app.registry->get(lib::RUN_KEY, kProductName);
    ASSERT_TRUE(run_value);
    // The entry's data is UTF-16LE; decoded, it is the quoted program path followed by
    // --autostart, and it ends with a NUL that is stored as part of the data.
    EXPECT_EQ(lib::utf8_from_utf16le(run_value->data),
              std::string("\"") + app.program().string() + "\" --autostart" + '\0');
    EXPECT_EQ(call(h, "autostart_is_enabled").value, json::value(true));
    Answer off = call(h, "autostart_disable");
    EXPECT_TRUE(off.ok && off.value.is_null());
    EXPECT_EQ(call(h, "autostart_is_enabled").value, json::value(false));

    // Makes key creation fail with that code; the enable call must fail and show the code in
    // hexadecimal within parentheses.
    app.registry->fail(platform::MemoryRegistry::Op::CreateKey, "", 0x80070005);
    Answer refused = call(h, "autostart_enable");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find("(0x80070005)"), std::string::npos) << refused.error();
    h.request_exit(0);
  });
}

TEST(Dispatcher, VaultCommandsKeepTheTokenPerMode) {
  LibApp app;
  app.run([&](HeadlessHost& h) {
    // With no stored token, the read answers an empty string rather than an error.
    EXPECT_EQ(call(h, "read_refresh_token").value, json::value(""));
    EXPECT_TRUE(call(h, "store_refresh_token", {{"value", "tok-1"}}).ok);
    EXPECT_EQ(call(h, "read_refresh_token").value, json::value("tok-1"));
    // In normal mode the token lives under this credential name.
    EXPECT_TRUE(app.credentials->get("refresh-token.art.zentrova.pelm"));

    // An empty value is refused by the body with "Invalid token".
    Answer invalid = call(h, "store_refresh_token", {{"value", ""}});
    EXPECT_EQ(invalid.error(), "Invalid token");

    // The mode is read at every call: a smoke run keeps its own entry.
    app.set_args({"--smoke-test"});
    EXPECT_EQ(call(h, "read_refresh_token").value, json::value(""));
    EXPECT_TRUE(call(h, "store_refresh_token", {{"value", "smoke"}}).ok);
    // Smoke mode appends ".smoke" to the credential name, so the normal entry stays untouched.
    EXPECT_TRUE(app.credentials->get("refresh-token.art.zentrova.pelm.smoke"));
    app.set_args({});
    // Back in normal mode, the first token is still there.
    EXPECT_EQ(call(h, "read_refresh_token").value, json::value("tok-1"));

    EXPECT_TRUE(call(h, "delete_refresh_token").value.is_null());
    EXPECT_EQ(call(h, "read_refresh_token").value, json::value(""));
    // Deleting a token that is already gone still succeeds.
    EXPECT_TRUE(call(h, "delete_refresh_token").ok);
    h.request_exit(0);
  });
}

TEST(Dispatcher, SignatureAndToastCommandsReachTheirServices) {
  LibApp app;
  app.run([&](HeadlessHost& h) {
    Answer copied = call(h, "copy_email_signature",
                         {{"html", "<b>Kim</b>"}, {"plain", "Kim"}, {"sourceOnly", false}});
    EXPECT_TRUE(copied.ok && copied.value.is_null()) << copied.error();
    // The plain text goes to the clipboard's Unicode text format.
    EXPECT_EQ(app.clipboard->unicode_text(), "Kim");
    ASSERT_TRUE(app.clipboard->data("HTML Format"));
    // The HTML goes to the "HTML Format" entry, with the fragment wrapped between the start and
    // end markers on lines of their own, separated by CRLF.
    EXPECT_NE(app.clipboard->data("HTML Format")
                  ->find("<!--StartFragment-->\r\n<b>Kim</b>\r\n<!--EndFragment-->"),
              std::string::npos);

    Answer source = call(h, "copy_email_signature",
                         {{"html", "<b>Kim</b>"}, {"plain", "Kim"}, {"sourceOnly", true}});
    EXPECT_TRUE(source.ok);
    // With sourceOnly true, the HTML source itself becomes the Unicode text.
    EXPECT_EQ(app.clipboard->unicode_text(), "<b>Kim</b>");

    Answer shown = call(h, "show_workspace_notification",
                        {{"userId", "u-42"}, {"route", "/chat"}, {"body", "새 메시지"}});
    EXPECT_TRUE(shown.ok) << shown.error();
    // A toast that is shown answers true.
    EXPECT_EQ(shown.value, json::value(true));
    ASSERT_EQ(app.toasts->shown().size(), 1u);
    // The toast is raised under the app's identifier.
    EXPECT_EQ(app.toasts->shown()[0].app_id, kIdentifier);
    // The toast's launch link carries the user id and the route, with the route percent-encoded
    // and the & escaped as &amp; for the XML.
    EXPECT_NE(
        app.toasts->shown()[0].xml.find("zentrova-pelm://notification?user=u-42&amp;route=%2Fchat"),
        std::string::npos)
        << app.toasts->shown()[0].xml;

    Answer bad = call(h, "show_workspace_notification",
                      {{"userId", "u-42"}, {"route", "/admin"}, {"body", "x"}});
    // Only some routes are allowed: "/chat" passes, while "/admin" is refused with this error.
    EXPECT_EQ(bad.error(), "Invalid notification destination");
    h.request_exit(0);
  });
}

TEST(Dispatcher, CancelDownloadMarksAnIdOrRefusesIt) {
  LibApp app;
  std::vector<std::string> pending;
  app.run([&](HeadlessHost& h) {
    Answer ok = call(h, "cancel_download", {{"id", "dl-1"}});
    EXPECT_TRUE(ok.ok && ok.value.is_null());
    // Ids refused with "UNSUPPORTED": an empty id, 65 characters long, one holding an underscore,
    // and one that isn't ASCII.
    for (std::string id : std::vector<std::string>{"", std::string(65, 'a'), "a_b", "한글"}) {
      EXPECT_EQ(call(h, "cancel_download", {{"id", id}}).error(), "UNSUPPORTED") << id;
    }
    // A cancelled id answers "CANCELLED" when its download then starts.
    Answer fetch = call(h, "fetch_download",
                        {{"id", "dl-1"},
                         {"url", "nope"},
                         {"name", "a.pdf"},
                         {"size", 1},
                         {"onProgress", {{"__TRELLIS_CHANNEL__", 3}}}});
    // Cancelling before the start counts: the start answers "CANCELLED" even though the url "nope"
    // would be refused.
    EXPECT_EQ(fetch.error(), "CANCELLED");
    Answer again = call(h, "fetch_download",
                        {{"id", "dl-1"},
                         {"url", "nope"},
                         {"name", "a.pdf"},
                         {"size", 1},
                         {"onProgress", {{"__TRELLIS_CHANNEL__", 3}}}});
    // Once that start has answered, the mark no longer applies, and the same call now answers
    // "UNSUPPORTED".
    EXPECT_EQ(again.error(), "UNSUPPORTED");
    h.request_exit(0);
  });
}

// The task commands run on the runtime's workers, one task per call, and settle on their own:
// a reveal that waits does not hold up the next one.
TEST(Dispatcher, TasksRunOffTheMainThreadAndSettleIndependently) {
  LibApp app;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> reveal_threads;
  // The first reveal waits on this promise, which only the second reveal fulfils. If the two tasks
  // ran one after the other, the first would wait out kLongWait and fail.
  std::promise<void> second_done;
  std::shared_future<void> second = second_done.get_future().share();
  app.plugins.opener.show_item = [&](const std::string& uri) -> trellis::plugins::OpenStatus {
    {
      std::lock_guard lock(mutex);
      reveal_threads.push_back(std::this_thread::get_id());
    }
    // The two reveals are told apart by the saved file's name at the end of the path.
    if (uri.ends_with("/first.txt")) {
      if (second.wait_for(kLongWait) != std::future_status::ready) {
        return base::unexpected(std::string("the second reveal never came"));
      }
    } else {
      second_done.set_value();
    }
    return {};
  };
  app.run([&](HeadlessHost& h) {
    std::vector<std::string> paths;
    for (const char* name : {"first.txt", "second.txt"}) {
      // The save takes its content from the raw body and its file name from the X-File-Name
      // header, and answers the full path of the saved file.
      Call save;
      save.command = "save_download";
      save.raw = trellis::Bytes{'h', 'i'};
      save.headers = {{"X-File-Name", name}};
      Answer saved = h.invoke(save);
      ASSERT_TRUE(saved.ok) << saved.error();
      paths.push_back(std::string(saved.value.as_string()));
      EXPECT_EQ(test_support::read_file(paths.back()), "hi");
    }
    // The file is saved under the given name directly in the downloads folder.
    EXPECT_EQ(paths[0], (app.downloads() / "first.txt").string());

    Call first;
    first.command = "reveal_download";
    first.args = {{"path", paths[0]}};
    Call then = first;
    then.args = {{"path", paths[1]}};
    auto a = h.invoke_async(first);
    auto b = h.invoke_async(then);
    // Both calls are in flight at once; the host is pumped until both have settled.
    ASSERT_TRUE(h.pump_until([&] { return a->settled && b->settled; }));
    EXPECT_TRUE(a->ok) << a->error();
    EXPECT_TRUE(b->ok) << b->error();
    EXPECT_TRUE(a->value.is_null());

    // A path in the downloads folder that this app didn't save is refused with the body's fixed
    // message, before the opener is called.
    EXPECT_EQ(
        call(h, "reveal_download", {{"path", (app.downloads() / "other.txt").string()}}).error(),
        "이 앱이 저장한 파일만 열 수 있습니다.");

    Call json_body;
    json_body.command = "save_download";
    // The content may also come as a JSON array of byte values; these two give the file content
    // "hi". The header is in lower case and its value is percent-encoded.
    json_body.args = json::array{104, 105};
    json_body.headers = {{"x-file-name", "json%2Etxt"}};
    Answer from_json = h.invoke(json_body);
    ASSERT_TRUE(from_json.ok) << from_json.error();
    EXPECT_EQ(test_support::read_file(std::string(from_json.value.as_string())), "hi");
    Call unnamed;
    unnamed.command = "save_download";
    // Without a file-name header, the save is refused with its name error.
    unnamed.raw = trellis::Bytes{1};
    EXPECT_EQ(h.invoke(unnamed).error(), "저장할 파일 이름이 올바르지 않습니다.");

    // Text sent as JSON that does not parse: the save answers it after its name checks; every
    // other command keeps the framework's refusal.
    struct Malformed {
      const char* command;
      std::vector<std::pair<std::string, std::string>> headers;
      std::string error;
    } malformed[] = {
        {"save_download", {{"x-file-name", "bad.txt"}}, "저장할 파일 내용을 읽지 못했습니다."},
        {"save_download", {}, "저장할 파일 이름이 올바르지 않습니다."},
        {"save_download", {{"x-file-name", "%zz"}}, "저장할 파일 이름이 올바르지 않습니다."},
        {"launched_hidden", {}, "the arguments of `launched_hidden` are not valid JSON"},
        {"reveal_download", {}, "the arguments of `reveal_download` are not valid JSON"},
        {"plugin:app|version", {}, "the arguments of `plugin:app|version` are not valid JSON"},
    };
    for (const auto& row : malformed) {
      // Three texts that don't parse: a cut-off array, a cut-off object and plain words.
      for (const char* text : {"[104,", "{\"a\":", "not json"}) {
        Call c;
        c.command = row.command;
        c.args_text = text;
        c.headers = row.headers;
        EXPECT_EQ(h.invoke(c).error(), row.error) << row.command << " " << text;
      }
    }
    // The invalid text was refused before any file was written.
    EXPECT_FALSE(fs::exists(app.downloads() / "bad.txt"));
    h.request_exit(0);
  });
  // Both reveals reached the opener, neither on the main thread, and each on its own worker
  // thread.
  ASSERT_EQ(reveal_threads.size(), 2u);
  for (auto id : reveal_threads) EXPECT_NE(id, main_thread);
  EXPECT_NE(reveal_threads[0], reveal_threads[1]);
}

}  // namespace
