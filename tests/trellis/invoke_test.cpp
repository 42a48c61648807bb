// The road of one page call: invoke key, command gate, routing, argument reading, answers.
#include "harness.h"

#include "trellis/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace trellis_test {
namespace {

using ::testing::HasSubstr;

// check_command takes the grant, an app-manifest flag, and a request (key, own origin, window
// label, web-view label). The table shows the rules. Keys match exactly, so case and blanks count.
// A refused entry beats a granted one. An entry marked remote grants nothing here. App commands
// and the channel fetch need no grant from the own origin.
TEST(Gate, DecisionsForTheGrantOfMain) {
  trellis::ResolvedGrant grant;
  grant.granted["plugin:window|start_dragging"] = {for_window("main")};
  // Granted with scope id 1. The final check expects the decision to carry command_scopes[1].
  grant.granted["plugin:opener|open_url"] = {for_window("main", 1)};
  // An entry that names web views by pattern and no window labels.
  grant.granted["plugin:webview|webview_size"] = {[] {
    trellis::GrantEntry e;
    e.webviews = {"panel-*"};
    return e;
  }()};
  grant.granted["plugin:process|exit"] = {for_window("main")};
  // Refused for every window label, so the grant to main above is overridden.
  grant.refused["plugin:process|exit"] = {for_window("*")};
  grant.granted["plugin:app|version"] = {[] {
    trellis::GrantEntry e = for_window("main");
    // The entry grants the key only to a remote origin, so it does not apply to this call.
    e.origin = trellis::OriginKind::remote;
    return e;
  }()};
  grant.command_scopes[1] = trellis::CommandScope{{json::value{{"url", "https://*"}}}, {}};

  struct Row {
    const char* name;
    const char* key;
    bool own;
    const char* window;
    bool pass;
  };
  const Row rows[] = {
      {"granted key for main", "plugin:window|start_dragging", true, "main", true},
      {"same key for another window", "plugin:window|start_dragging", true, "other", false},
      {"granted key from another origin", "plugin:window|start_dragging", false, "main", false},
      {"case-changed key", "plugin:window|Start_dragging", true, "main", false},
      {"case-changed module", "plugin:Window|start_dragging", true, "main", false},
      {"blank before the bar", "plugin:window |start_dragging", true, "main", false},
      {"blank after the bar", "plugin:window| start_dragging", true, "main", false},
      {"key not in the grant", "plugin:window|set_size", true, "main", false},
      {"app command from the own origin", "store_refresh_token", true, "main", true},
      {"app command from another origin", "store_refresh_token", false, "main", false},
      {"channel fetch from the own origin", "plugin:__trellis|fetch_channel", true, "other", true},
      {"channel fetch from another origin", "plugin:__trellis|fetch_channel", false, "main", false},
      {"refused entry wins over the granted one", "plugin:process|exit", true, "main", false},
      {"web-view pattern matches", "plugin:webview|webview_size", true, "panel-3", true},
      {"web-view pattern does not match", "plugin:webview|webview_size", true, "main", false},
      {"remote entry grants nothing", "plugin:app|version", true, "main", false},
  };
  for (const auto& r : rows) {
    // The same label fills both the window and the web-view slot, so the web-view pattern rows are
    // decided by that label. Every refusal has the same "Command <key> not allowed by ACL" text.
    auto d = trellis::check_command(grant, false, {r.key, r.own, r.window, r.window});
    EXPECT_EQ(d.ok(), r.pass) << r.name;
    if (!d.ok()) {
      EXPECT_EQ(d.error(), "Command " + std::string(r.key) + " not allowed by ACL") << r.name;
    }
  }

  auto scoped = trellis::check_command(grant, false, {"plugin:opener|open_url", true, "main", "main"});
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(scoped->command_scope, grant.command_scopes[1]);
}

// With the manifest flag true, app commands lose their free pass. launched_hidden passes because
// it is granted, and focus_main_window fails.
TEST(Gate, AppManifestMakesAppCommandsNeedAGrant) {
  trellis::ResolvedGrant grant;
  grant.granted["launched_hidden"] = {for_window("main")};
  EXPECT_TRUE(trellis::check_command(grant, true, {"launched_hidden", true, "main", "main"}).ok());
  EXPECT_FALSE(trellis::check_command(grant, true, {"focus_main_window", true, "main", "main"}).ok());
}

// Patterns are case-sensitive and must match the whole label, and * matches any run, including an
// empty one. "a*c*e" matches "abcde" but not "abcd", which lacks the final e.
TEST(Gate, LabelPatterns) {
  EXPECT_TRUE(trellis::label_matches("main", "main"));
  EXPECT_FALSE(trellis::label_matches("main", "main2"));
  EXPECT_FALSE(trellis::label_matches("main", "Main"));
  EXPECT_TRUE(trellis::label_matches("*", ""));
  EXPECT_TRUE(trellis::label_matches("a*c*e", "abcde"));
  EXPECT_FALSE(trellis::label_matches("a*c*e", "abcd"));
}

// An application whose invoke handler knows "probe_args" and logs what it read.
struct InvokeFixture : Fixture {
  // Commands the handler accepted, in order. Tests read it after the run to see what got past the
  // gate.
  std::vector<std::string> handled;
  InvokeFixture() {
    // Returning false declines every other command.
    builder.invoke_handler([this](trellis::InvokeRecord& r) {
      if (r.command != "probe" && r.command != "keep_for_later") return false;
      handled.push_back(r.command);
      r.resolver.resolve(json::string("handled"));
      return true;
    });
  }
};

// Each bad key kind is refused for an app command, a core command and the channel fetch alike.
// Every answer settles with an error mentioning the invoke key. The handler never runs, so handled
// holds only the final call's "probe".
TEST(Invoke, WrongOrMissingKeyIsRefusedBeforeAnything) {
  InvokeFixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    for (Key key : {Key::wrong, Key::none, Key::empty, Key::prefix, Key::longer}) {
      for (const char* command : {"probe", "plugin:app|name", "plugin:__trellis|fetch_channel"}) {
        Call call;
        call.key = key;
        call.command = command;
        Answer a = h.invoke(call);
        // The row label includes the key kind's integer value to identify failures.
        const std::string row = command + std::string(" key ") + std::to_string(int(key));
        EXPECT_TRUE(a.settled) << row;
        EXPECT_FALSE(a.ok) << row;
        EXPECT_THAT(a.error(), HasSubstr("invoke key")) << row;
      }
    }
    EXPECT_TRUE(f.handled.empty());
    // A default Call carries the right key and is handled.
    Call good;
    good.command = "probe";
    EXPECT_TRUE(h.invoke(good).ok);
    h.request_exit(0);
  });
  EXPECT_EQ(f.handled, std::vector<std::string>{"probe"});
}

// From a foreign origin, both the free-passing app command probe and the granted plugin:app|name
// get the ACL error. Resetting the origin makes the call local again.
TEST(Invoke, OriginDecidesTheFreePassOfAppCommands) {
  InvokeFixture f;
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "probe";
    call.origin = "https://evil.example";
    Answer other = h.invoke(call);
    EXPECT_EQ(other.error(), "Command probe not allowed by ACL");
    call.command = "plugin:app|name";
    EXPECT_EQ(h.invoke(call).error(), "Command plugin:app|name not allowed by ACL");
    call.origin.reset();
    EXPECT_EQ(h.invoke(call).value, json::value("Trellis Test"));
    h.request_exit(0);
  });
  EXPECT_TRUE(f.handled.empty());
}

TEST(Invoke, OnlyADevelopmentBuildsServerJoinsTheOwnOrigin) {
  struct Row {
    bool dev;
    const char* origin;
    bool own;
  } rows[] = {
      {false, "http://127.0.0.1:1420", false}, {true, "http://127.0.0.1:1420", true},
      {true, "trellis://localhost", true},     {true, "http://127.0.0.1:1421", false},
      {true, "http://127.0.0.1", false},       {true, "https://127.0.0.1:1420", false},
      {true, "http://localhost:1420", false},  {true, "http://127.0.0.1:14200", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.dev ? "dev " : "release ") + row.origin);
    InvokeFixture f;
    // Holds the origin and own_origin the plugin saw. It stays empty when every call was refused.
    std::optional<std::pair<std::string, bool>> caller;
    auto& probe = f.add_plugin("probe");
    probe.on_command = [&](trellis::App&, trellis::InvokeRecord& r) {
      caller.emplace(r.origin, r.own_origin);
      r.resolver.resolve(nullptr);
      return true;
    };
    auto config = make_config();
    if (row.dev) config.dev_url = "http://127.0.0.1:1420/";
    trellis::App app = f.build(std::move(config));
    f.run(app, [&](HeadlessHost& h) {
      Call call;
      call.origin = row.origin;
      // An application command needs no grant from an own origin; a plugin's needs the local one.
      for (const char* command : {"probe", "plugin:app|name", "plugin:probe|echo"}) {
        call.command = command;
        Answer a = h.invoke(call);
        // From an own origin all three pass: probe needs no grant, and the others are granted to
        // main. From a foreign origin each gets the ACL error.
        EXPECT_EQ(a.ok, row.own) << command << ": " << a.error();
        if (!row.own) {
          EXPECT_EQ(a.error(), std::string("Command ") + command + " not allowed by ACL");
        }
      }
      h.request_exit(0);
    });
    // The plugin sees the origin text unchanged, with own_origin true.
    if (row.own) {
      ASSERT_TRUE(caller);
      EXPECT_EQ(caller->first, row.origin);
      EXPECT_TRUE(caller->second);
    } else {
      EXPECT_FALSE(caller);
    }
  }
}

// Unknown commands get a not-found error naming them. Names match exactly, so "Probe" and "probe "
// are unknown. The probe plugin declines everything but echo, so plugin:probe|ignore is not found,
// though granted. plugin:nobody|thing is granted too, but no such plugin exists.
TEST(Invoke, UnknownCommandsGetTheNotFoundErrorNamingThem) {
  InvokeFixture f;
  auto& probe = f.add_plugin("probe");
  probe.on_command = [](trellis::App&, trellis::InvokeRecord& r) {
    // plugin_command is the part after the bar.
    if (r.plugin_command() != "echo") return false;
    // echo answers with its JSON body unchanged.
    r.resolver.resolve(*r.json_body());
    return true;
  };
  auto config = make_config();
  config.grant.granted["plugin:nobody|thing"] = {for_window("main")};
  trellis::App app = f.build(std::move(config));
  f.run(app, [&](HeadlessHost& h) {
    struct Row {
      const char* command;
      const char* error;
    };
    const Row rows[] = {
        {"Probe", "command `Probe` not found"},
        {"probe ", "command `probe ` not found"},
        {"plugin:probe|ignore", "command `plugin:probe|ignore` not found"},
        {"plugin:nobody|thing", "command `plugin:nobody|thing` not found"},
    };
    for (const auto& r : rows) {
      Call call;
      call.command = r.command;
      EXPECT_EQ(h.invoke(call).error(), r.error) << r.command;
    }
    Call echo;
    echo.command = "plugin:probe|echo";
    echo.args = json::object{{"a", 1}};
    EXPECT_EQ(h.invoke(echo).value, echo.args);
    h.request_exit(0);
  });
}

// The argument readers, through a handler that reads one key with one reader.
TEST(Arguments, ReadingTable) {
  // The handler picks one reader by command name and answers with the reader's value or rejects
  // with its error text.
  Fixture f;
  f.builder.invoke_handler([](trellis::InvokeRecord& r) {
    const std::string kind = r.command;
    // Generic over each reader's result type and the conversion of its value to JSON.
    auto answer = [&](auto result, auto to_json) {
      if (result.ok()) {
        r.resolver.resolve(to_json(*result));
      } else {
        r.resolver.reject(result.error());
      }
    };
    if (kind == "read_text") {
      answer(trellis::arg_string(r, "value"), [](const std::string& s) { return json::value(s); });
    } else if (kind == "read_flag") {
      answer(trellis::arg_bool(r, "sourceOnly"), [](bool b) { return json::value(b); });
    } else if (kind == "read_size") {
      answer(trellis::arg_u64(r, "size"), [](std::uint64_t n) { return json::value(n); });
    } else if (kind == "read_channel") {
      answer(trellis::arg_channel(r, "onProgress"),
             [](const trellis::Channel& c) { return json::value(c.id()); });
    } else {
      return false;
    }
    return true;
  });
  trellis::App app = f.build();
  struct Row {
    const char* name;
    const char* command;
    const char* args;  // JSON
    const char* value;  // JSON of the success value, or nothing
    const char* error;  // the detail after the key and command
  };
  // Readers use exact keys (no snake_case fallback), ignore extra keys, and name the JSON type
  // they found. arg_u64 accepts only integer literals from 0 to 2^64-1: 1.0 and 1e3 count as
  // fractions or exponents, and 18446744073709551616 (2^64) is out of range. A channel must be an
  // object with a non-negative __TRELLIS_CHANNEL__ id.
  const Row rows[] = {
      {"text", "read_text", R"({"value":"tok"})", R"("tok")", nullptr},
      {"extra keys ignored", "read_text", R"({"value":"t","other":1,"more":[]})", R"("t")", nullptr},
      {"missing", "read_text", R"({})", nullptr, "missing required key"},
      {"camelCase key only", "read_flag", R"({"source_only":true})", nullptr,
       "missing required key"},
      {"null for text", "read_text", R"({"value":null})", nullptr,
       "expected a string, found null"},
      {"number for text", "read_text", R"({"value":5})", nullptr,
       "expected a string, found a number"},
      {"boolean", "read_flag", R"({"sourceOnly":false})", "false", nullptr},
      {"string for boolean", "read_flag", R"({"sourceOnly":"true"})", nullptr,
       "expected a boolean, found a string"},
      {"u64 zero", "read_size", R"({"size":0})", "0", nullptr},
      {"u64 max", "read_size", R"({"size":18446744073709551615})", "18446744073709551615",
       nullptr},
      {"u64 negative", "read_size", R"({"size":-1})", nullptr,
       "expected an unsigned 64-bit integer, found a negative number"},
      {"u64 fraction", "read_size", R"({"size":1.5})", nullptr,
       "expected an unsigned 64-bit integer, found a number with a fraction or exponent"},
      {"u64 whole double", "read_size", R"({"size":1.0})", nullptr,
       "expected an unsigned 64-bit integer, found a number with a fraction or exponent"},
      {"u64 exponent", "read_size", R"({"size":1e3})", nullptr,
       "expected an unsigned 64-bit integer, found a number with a fraction or exponent"},
      {"u64 textual", "read_size", R"({"size":"7"})", nullptr,
       "expected an unsigned 64-bit integer, found a string"},
      {"u64 beyond range", "read_size", R"({"size":18446744073709551616})", nullptr,
       "expected an unsigned 64-bit integer, found a number out of range"},
      {"channel", "read_channel", R"({"onProgress":{"__TRELLIS_CHANNEL__":12}})", "12", nullptr},
      {"channel as number", "read_channel", R"({"onProgress":12})", nullptr,
       "expected a page channel"},
      {"channel with negative id", "read_channel", R"({"onProgress":{"__TRELLIS_CHANNEL__":-2}})",
       nullptr, "expected a page channel"},
      {"arguments not an object", "read_text", R"(["value"])", nullptr,
       "the arguments are not a JSON object"},
  };
  f.run(app, [&](HeadlessHost& h) {
    for (const auto& r : rows) {
      Call call;
      call.command = r.command;
      call.args = json::parse(r.args);
      Answer a = h.invoke(call);
      ASSERT_TRUE(a.settled) << r.name;
      if (r.value) {
        EXPECT_TRUE(a.ok) << r.name << ": " << a.error();
        EXPECT_EQ(a.value, json::parse(r.value)) << r.name;
      } else {
        // Maps each command to the key its reader reads, to rebuild the full expected error.
        const std::string key = r.command == std::string("read_text")    ? "value"
                                : r.command == std::string("read_flag")  ? "sourceOnly"
                                : r.command == std::string("read_size")  ? "size"
                                                                         : "onProgress";
        // arg_error puts the key and command before the detail, in the format checked after the
        // run.
        EXPECT_EQ(a.error(), trellis::arg_error(r.command, key, r.error)) << r.name;
      }
    }
    h.request_exit(0);
  });
  EXPECT_EQ(trellis::arg_error("store_refresh_token", "value", "missing required key"),
            "invalid args `value` for command `store_refresh_token`: missing required key");
}

TEST(Invoke, RawBodiesKeepTheirBytesAndHeadersCompareWithoutCase) {
  Fixture f;
  f.builder.invoke_handler([](trellis::InvokeRecord& r) {
    if (r.command != "save_download") return false;
    // raw_body is non-null only for a call that sent raw bytes.
    const trellis::Bytes* raw = r.raw_body();
    json::object out;
    out["raw"] = raw != nullptr;
    out["size"] = raw ? raw->size() : 0;
    // For the body {0, 1, 2, 255} this gives size 4 and last byte 255.
    out["last"] = raw && !raw->empty() ? raw->back() : 0;
    auto name = r.headers.get("x-file-name");
    out["name"] = name ? json::value(json::string(*name)) : json::value(nullptr);
    // The invoke key header is not among the headers the command sees.
    out["key"] = r.headers.get("trellis-invoke-key").has_value();  // never handed on
    out["json"] = r.json_body() ? *r.json_body() : json::value(nullptr);
    // Reading a named argument from a raw body fails with its own detail.
    auto text = trellis::arg_string(r, "name");
    out["argError"] = text.ok() ? "" : text.error();
    r.resolver.resolve(out);
    return true;
  });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call raw;
    raw.command = "save_download";
    raw.raw = trellis::Bytes{0, 1, 2, 255};
    // Sent as "X-File-Name" but found with the lower-case lookup. The value arrives without
    // percent-decoding.
    raw.headers = {{"X-File-Name", "report%2Epdf"}};
    Answer a = h.invoke(raw);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value.at("raw"), json::value(true));
    EXPECT_EQ(a.value.at("size"), json::value(4));
    EXPECT_EQ(a.value.at("last"), json::value(255));
    EXPECT_EQ(a.value.at("name"), json::value("report%2Epdf"));
    EXPECT_EQ(a.value.at("key"), json::value(false));
    EXPECT_EQ(a.value.at("argError").as_string(),
              "invalid args `name` for command `save_download`: the call carries raw bytes, not "
              "an object of arguments");

    Call array;  // a JSON body that is no object (an array of byte values) reaches the command
    array.command = "save_download";
    array.args = json::array{0, 255};
    Answer b = h.invoke(array);
    // A non-object JSON body reaches the command as json_body, and raw_body stays null.
    EXPECT_EQ(b.value.at("json"), array.args);
    EXPECT_EQ(b.value.at("raw"), json::value(false));
    h.request_exit(0);
  });
}

// Only the first resolve counts: the second resolve and the late reject are ignored. A record
// moved to another thread can still answer. A record destroyed unanswered makes the framework
// reject the call.
TEST(Invoke, ResolverSettlesOnceFromAnyThreadAndADroppedCallIsRejected) {
  Fixture f;
  std::vector<trellis::InvokeRecord> parked;
  f.builder.invoke_handler([&](trellis::InvokeRecord& r) {
    if (r.command == "twice") {
      r.resolver.resolve(1);
      r.resolver.resolve(2);
      r.resolver.reject("late");
    } else if (r.command == "on_worker") {
      // The record is moved into a detached worker, and its answer still reaches the page.
      std::thread([rec = std::move(r)]() mutable { rec.resolver.resolve("from a worker"); })
          .detach();
    } else if (r.command == "dropped") {
      // Keeping the record alive leaves the call pending.
      parked.push_back(std::move(r));
    } else {
      return false;
    }
    return true;
  });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "twice";
    Answer a = h.invoke(call);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, json::value(1));

    call.command = "on_worker";
    EXPECT_EQ(h.invoke(call).value, json::value("from a worker"));

    call.command = "dropped";
    auto pending = h.invoke_async(call);
    // One pump leaves the call unsettled while the record is still held.
    h.pump();
    EXPECT_FALSE(pending->settled);
    parked.clear();  // the record goes away unanswered
    h.pump_until([&] { return pending->settled; });
    // The rejection names the command that ended without an answer.
    EXPECT_EQ(pending->error(), "command `dropped` ended without an answer");
    h.request_exit(0);
  });
}

// Two calls to the same command are answered in reverse order. Each answer reaches its own call,
// and the first stays pending until its record answers.
TEST(Invoke, CallsInFlightSettleIndependently) {
  Fixture f;
  std::vector<trellis::InvokeRecord> parked;
  f.builder.invoke_handler([&](trellis::InvokeRecord& r) {
    parked.push_back(std::move(r));
    return true;
  });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "fetch_download";
    auto first = h.invoke_async(call);
    auto second = h.invoke_async(call);
    // The handler has already run inside invoke_async, so both records are parked before any pump.
    ASSERT_EQ(parked.size(), 2u);
    parked[1].resolver.resolve("second");
    h.pump_until([&] { return second->settled; });
    EXPECT_FALSE(first->settled);
    parked[0].resolver.reject("first failed");
    h.pump_until([&] { return first->settled; });
    EXPECT_EQ(second->value, json::value("second"));
    EXPECT_EQ(first->error(), "first failed");
    h.request_exit(0);
  });
}

// The plugin receives scope id 1's allow list from the grant, the deny list of the global scope
// for "probe", the web view label and own_origin. echo has no scope id, so allow is null. The last
// call gets the key error though its web view is unknown, so the key check comes first.
TEST(Invoke, PluginCommandsCarryTheirScopeAndTheCaller) {
  Fixture f;
  f.add_plugin("probe").on_command = [](trellis::App&, trellis::InvokeRecord& r) {
    json::object out;
    out["command"] = r.plugin_command();
    out["allow"] = r.command_scope ? json::value(json::array(r.command_scope->allow.begin(),
                                                             r.command_scope->allow.end()))
                                   : json::value(nullptr);
    out["deny"] = r.global_scope ? json::value(json::array(r.global_scope->deny.begin(),
                                                           r.global_scope->deny.end()))
                                 : json::value(nullptr);
    out["webview"] = r.webview.label();
    out["own"] = r.own_origin;
    r.resolver.resolve(out);
    return true;
  };
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "plugin:probe|scoped";
    Answer a = h.invoke(call);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value, json::parse(R"({"command":"scoped","allow":[{"url":"https://*"}],
        "deny":[{"url":"tel:*"}],"webview":"main","own":true})"));
    call.command = "plugin:probe|echo";
    EXPECT_EQ(h.invoke(call).value.at("allow"), json::value(nullptr));
    call.webview = "ghost";
    EXPECT_EQ(h.invoke(call).error(), "web view `ghost` not found");
    call.key = Key::none;
    EXPECT_THAT(h.invoke(call).error(), HasSubstr("invoke key"));
    h.request_exit(0);
  });
}

TEST(Invoke, MalformedJsonBodyIsRefused) {
  Fixture f;
  bool called = false;
  // Records whether the handler ran at all.
  f.builder.invoke_handler([&](trellis::InvokeRecord&) { return called = true; });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "probe";
    call.raw = trellis::Bytes{'{', '"'};
    call.headers = {{"content-type", "application/json"}};  // overrides the raw type below
    // The headless host adds its own Content-Type after these; the first one counts.
    Answer a = h.invoke(call);
    // The body is not valid JSON, so the call is refused before the handler, whose flag stays
    // false.
    EXPECT_EQ(a.error(), "the arguments of `probe` are not valid JSON");
    h.request_exit(0);
  });
  EXPECT_FALSE(called);
}

// own_json_errors names the commands that receive unparsable text as a MalformedJson body. The
// match is exact: near-miss names and core commands are refused before any handler.
TEST(Invoke, MalformedJsonReachesOnlyTheCommandsThatAnswerItThemselves) {
  Fixture f;
  std::vector<std::string> seen;
  f.builder.own_json_errors({"own_words"});
  f.builder.invoke_handler([&](trellis::InvokeRecord& r) {
    // Records the raw text of each malformed body the handler is given.
    if (const auto* bad = std::get_if<trellis::MalformedJson>(&r.body)) {
      seen.emplace_back(bad->text.begin(), bad->text.end());
    }
    // arg_string on a malformed body returns the framework's not-valid-JSON error, so own_words
    // answers like the others.
    auto value = trellis::arg_string(r, "value");
    if (!value) {
      r.resolver.reject(value.error());
    } else {
      r.resolver.resolve(json::string(*value));
    }
    return true;
  });
  trellis::App app = f.build();
  f.run(app, [&](HeadlessHost& h) {
    Call call;
    call.command = "own_words";
    call.args_text = "{\"value\":";
    // The command receives the text; reading arguments from it gives the framework's error.
    EXPECT_EQ(h.invoke(call).error(), "the arguments of `own_words` are not valid JSON");
    call.args_text = "{\"value\":\"ok\"}";
    EXPECT_EQ(h.invoke(call).value, json::value("ok"));
    // Each name differs from "own_words" in length, spelling or case, or is a core command, so the
    // parse error comes from the framework.
    for (const char* other : {"own_word", "own_words2", "Own_words", "plugin:app|name"}) {
      call.command = other;
      call.args_text = "{";
      EXPECT_EQ(h.invoke(call).error(),
                "the arguments of `" + std::string(other) + "` are not valid JSON")
          << other;
    }
    h.request_exit(0);
  });
  // Only the first own_words call reached the handler with malformed text. The valid call parsed,
  // and the near-miss names never reached it.
  EXPECT_EQ(seen, std::vector<std::string>{"{\"value\":"});
}

}  // namespace
}  // namespace trellis_test
