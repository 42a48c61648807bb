// The framework's page script, run by Node against a stand-in fetch: the IPC requests it makes,
// how it settles answers, channel order with collected messages, events, and its origin guard.
#include "harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace trellis_test {
namespace {

constexpr std::string_view kPrelude = R"JS(
"use strict";
const assert = require("node:assert/strict");
const vm = require("node:vm");
globalThis.window = globalThis;
globalThis.location = { protocol: "trellis:", host: "localhost" };
const requests = [];
let answer = () => ({ ok: true, value: null });
globalThis.fetch = async (url, init) => {
  const req = { url, headers: new Headers(init.headers), body: init.body, method: init.method };
  requests.push(req);
  const a = await answer(req);
  return { json: async () => a };
};
const SCRIPT = require("node:fs").readFileSync(process.argv[2], "utf8");
vm.runInThisContext(SCRIPT);
)JS";

// Runs after the prelude and a KEY constant. Command names are percent-encoded into the URL, so
// "plugin:app|name" becomes plugin%3Aapp%7Cname. In the channel case, message 1 arrives as {
// fetch: 9 }, which makes the script ask fetch_channel for message 9. Message 2 must wait until
// that answer is released, giving the order 1, "big", 2. tick waits one timer turn. Any failed
// assertion exits with status 1, and only a full run prints the line that expect_node_checks looks
// for.
constexpr std::string_view kChecks = R"JS(
const T = window.__TRELLIS__;
const decode = (body) => JSON.parse(body);
const tick = () => new Promise((r) => setTimeout(r, 0));

(async () => {
  assert.ok(T, "the bridge exists");
  assert.ok(Object.isFrozen(T));
  assert.equal(window.pluginSawBridge, true, "plugin scripts run after the framework's");
  assert.deepEqual(T.webview, { label: "main", windowLabel: "main" });
  assert.throws(() => { window.__TRELLIS__ = null; }, TypeError);
  assert.ok(window.__TRELLIS__ === T, "the page cannot replace the bridge");

  // A JSON call.
  answer = () => ({ ok: true, value: "Trellis Test" });
  assert.equal(await T.invoke("plugin:app|name", { a: 1 }), "Trellis Test");
  let r = requests.at(-1);
  assert.equal(r.method, "POST");
  assert.equal(r.url, "trellis://localhost/__trellis/ipc/plugin%3Aapp%7Cname");
  assert.equal(r.headers.get("trellis-invoke-key"), KEY);
  assert.equal(r.headers.get("content-type"), "application/json");
  assert.deepEqual(decode(r.body), { a: 1 });
  await T.invoke("launched_hidden");
  assert.deepEqual(decode(requests.at(-1).body), {});

  // A rejected call rejects with the error string.
  answer = () => ({ ok: false, error: "Command x not allowed by ACL" });
  await assert.rejects(T.invoke("x"), (e) => e === "Command x not allowed by ACL");

  // Raw bodies: bytes as they are, a Blob turned into bytes; the caller's headers go along.
  answer = () => ({ ok: true, value: "/home/u/Downloads/a.pdf" });
  const bytes = new Uint8Array([0, 1, 255]);
  await T.invoke("save_download", bytes, { headers: { "x-file-name": "a%2Epdf" } });
  r = requests.at(-1);
  assert.equal(r.body, bytes);
  assert.equal(r.headers.get("content-type"), "application/octet-stream");
  assert.equal(r.headers.get("x-file-name"), "a%2Epdf");
  assert.equal(r.headers.get("trellis-invoke-key"), KEY);
  await T.invoke("save_download", new Blob([bytes]), { headers: { "x-file-name": "b" } });
  r = requests.at(-1);
  assert.ok(r.body instanceof ArrayBuffer, "no Blob reaches the host");
  assert.deepEqual([...new Uint8Array(r.body)], [0, 1, 255]);
  // The caller cannot swap the key or the body type.
  await T.invoke("x", {}, { headers: { "Trellis-Invoke-Key": "guess", "Content-Type": "text/x" } });
  assert.equal(requests.at(-1).headers.get("trellis-invoke-key"), KEY);
  assert.equal(requests.at(-1).headers.get("content-type"), "application/json");

  // Channels: numbered messages are handed on in order, a collected one in its place.
  const got = [];
  const ch = new T.Channel((m) => got.push(m));
  assert.equal(JSON.stringify({ onProgress: ch }), `{"onProgress":{"__TRELLIS_CHANNEL__":${ch.id}}}`);
  let release;
  answer = (req) => new Promise((res) => { release = () => res({ ok: true, value: "big" }); });
  T.__channel(ch.id, 1, { fetch: 9 });
  T.__channel(ch.id, 0, { value: { received: 1 } });
  T.__channel(ch.id, 2, { value: { received: 3 } });
  await tick();
  assert.deepEqual(got, [{ received: 1 }], "message 2 waits for the collected message 1");
  r = requests.at(-1);
  assert.equal(r.url, "trellis://localhost/__trellis/ipc/plugin%3A__trellis%7Cfetch_channel");
  assert.deepEqual(decode(r.body), { message: 9 });
  release();
  await tick(); await tick();
  assert.deepEqual(got, [{ received: 1 }, "big", { received: 3 }]);
  T.__channel(12345, 0, { value: 1 });  // an unknown channel is ignored

  // Events.
  answer = (req) => ({ ok: true, value: decode(req.body).handler ?? null });
  const seen = [];
  const stop = await T.event.listen("deep-link://new-url", (e) => seen.push(e));
  const listenReq = decode(requests.at(-1).body);
  assert.equal(listenReq.event, "deep-link://new-url");
  T.__event("deep-link://new-url", ["x-test://a"], [listenReq.handler]);
  assert.deepEqual(seen, [{ event: "deep-link://new-url", id: listenReq.handler, payload: ["x-test://a"] }]);
  await stop();
  assert.deepEqual(decode(requests.at(-1).body), { event: "deep-link://new-url", eventId: listenReq.handler });
  T.__event("deep-link://new-url", 2, [listenReq.handler]);
  assert.equal(seen.length, 1, "no delivery after unlisten");
  await T.event.emit("ping", { n: 1 });
  assert.deepEqual(decode(requests.at(-1).body), { event: "ping", payload: { n: 1 } });

  // Another origin gets no bridge (and so never the key).
  const other = { location: { protocol: "https:", host: "evil.example" }, console };
  other.window = other;
  vm.runInNewContext(SCRIPT, other);
  assert.equal(other.__TRELLIS__, undefined);
  assert.equal(other.pluginSawBridge, undefined, "no plugin script runs there either");

  console.log("page script: all checks passed");
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// The page script of the main window of an application built from `config`, and its key.
std::pair<std::string, std::string> page_script_of(trellis::Config config) {
  // The probe plugin's script records whether the bridge already existed when it ran; the checks
  // read pluginSawBridge both for script order and for the origin guard.
  Fixture f;
  f.add_plugin("probe").script = "window.pluginSawBridge = !!window.__TRELLIS__;";
  trellis::App app = f.build(std::move(config));
  std::string script, key;
  // The callback takes the main window's injected script and the host's invoke key, then asks the
  // host to exit so that run returns.
  f.run(app, [&](HeadlessHost& h) {
    script = h.window("main")->init.page_script;
    key = h.invoke_key();
    h.request_exit(0);
  });
  return {script, key};
}

// Runs `checks` in Node with the page script's file as its argument; they print "all checks
// passed" at the end.
void expect_node_checks(const std::string& script, const std::string& checks) {
  // One folder per process keeps test processes running side by side from overwriting each other's
  // script files.
  auto dir = std::filesystem::temp_directory_path() /
             ("trellis-page-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.js") << script;
  std::ofstream(dir / "check.js") << checks;
  // stderr is merged into the output, so Node's assertion messages show up in the failure text.
  const std::string command =
      "node " + (dir / "check.js").string() + " " + (dir / "page.js").string() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), out)) text.append(buf.data(), n);
  // pclose gives Node's exit status, which is nonzero when the checks call process.exit(1).
  int status = ::pclose(out);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << text;
  // Both the status and the marker are required: the marker shows that the async checks reached
  // their end rather than Node stopping early with status 0.
  EXPECT_NE(text.find("all checks passed"), std::string::npos) << text;
}

TEST(PageScript, RunsAsThePageSeesIt) {
  auto [script, key] = page_script_of(make_config());
  // The key is spliced into a JavaScript string literal as KEY, which the checks compare against
  // the invoke-key header.
  expect_node_checks(
      script, std::string(kPrelude) + "const KEY = \"" + key + "\";\n" + std::string(kChecks));
}

constexpr std::string_view kDevelopmentChecks = R"JS(
"use strict";
const assert = require("node:assert/strict");
const vm = require("node:vm");
const SCRIPT = require("node:fs").readFileSync(process.argv[2], "utf8");
// A page at this place, with the script run in it as a host injects it.
function pageAt(protocol, host) {
  const page = { location: { protocol, host }, console, Headers, requests: [] };
  page.window = page;
  page.fetch = async (url) => {
    page.requests.push(url);
    return { json: async () => ({ ok: true, value: "answered" }) };
  };
  vm.runInNewContext(SCRIPT, page);
  return page;
}
(async () => {
  const dev = pageAt("http:", "127.0.0.1:1420");
  assert.ok(dev.__TRELLIS__, "the development server's page gets the bridge");
  assert.equal(dev.pluginSawBridge, true);
  assert.equal(await dev.__TRELLIS__.invoke("plugin:app|name"), "answered");
  // Its calls go to the own origin, which answers them.
  assert.deepEqual(dev.requests, ["trellis://localhost/__trellis/ipc/plugin%3Aapp%7Cname"]);
  assert.ok(pageAt("trellis:", "localhost").__TRELLIS__, "the own origin keeps it");
  // The same host on another port, another scheme or another name is a stranger.
  for (const [protocol, host] of [["http:", "127.0.0.1:1421"], ["http:", "127.0.0.1"],
                                  ["https:", "127.0.0.1:1420"], ["http:", "localhost:1420"]]) {
    const other = pageAt(protocol, host);
    assert.equal(other.__TRELLIS__, undefined, protocol + "//" + host);
    assert.equal(other.pluginSawBridge, undefined, protocol + "//" + host);
  }
  console.log("development page script: all checks passed");
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

TEST(PageScript, ADevelopmentServersPagesGetItAndNoOtherPlace) {
  auto config = make_config();
  config.dev_url = "http://127.0.0.1:1420/";
  expect_node_checks(page_script_of(std::move(config)).first, std::string(kDevelopmentChecks));
}

}  // namespace
}  // namespace trellis_test
