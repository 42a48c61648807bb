// The plugins' page scripts, run by Node against a stand-in bridge and stand-in DOM objects: the
// Notification API and the opener's link interception, case by case.
#include "trellis/plugins/notification.h"
#include "trellis/plugins/opener.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// window is the global object. Each bridge invoke is recorded in calls and answered by whatever
// answer currently returns, and addEventListener only records listeners. The page script's path
// arrives as argv[2] and runs in this same context, so the checks see the globals it defines.
constexpr std::string_view kPrelude = R"JS(
"use strict";
const assert = require("node:assert/strict");
const vm = require("node:vm");
globalThis.window = globalThis;
const calls = [];
let answer = () => Promise.resolve(null);
const listeners = [];
window.addEventListener = (type, fn, options) => listeners.push({ type, fn, options });
window.__TRELLIS__ = { invoke: (cmd, args) => { calls.push({ cmd, args }); return answer(); } };
const tick = () => new Promise((r) => setTimeout(r, 0));
vm.runInThisContext(require("node:fs").readFileSync(process.argv[2], "utf8"));
)JS";

// The page's Notification reports "granted", and both the promise and the callback forms of
// requestPermission answer. A new Notification sends notify with only title, body and icon; tag is
// dropped and a missing body becomes "". It fires onshow and then the "show" listeners once the
// call settles, and fires onerror on rejection, with console.error muted meanwhile. A missing
// title throws TypeError.
constexpr std::string_view kNotificationChecks = R"JS(
(async () => {
  const N = window.Notification;
  assert.equal(N.permission, "granted");
  assert.equal(await N.requestPermission(), "granted");
  let viaCallback = null;
  await N.requestPermission((p) => { viaCallback = p; });
  await tick();
  assert.equal(viaCallback, "granted", "the old callback form is answered too");

  const shown = [];
  const n = new N("새 메일", { body: "본문", icon: "a.png", tag: "t1" });
  n.onshow = () => shown.push("onshow");
  n.addEventListener("show", () => shown.push("event"));
  assert.equal(n.title, "새 메일");
  assert.equal(n.body, "본문");
  assert.deepEqual(calls.at(-1), { cmd: "plugin:notification|notify",
                                   args: { options: { title: "새 메일", body: "본문", icon: "a.png" } } });
  await tick();
  assert.deepEqual(shown, ["onshow", "event"]);

  new N("title only");
  assert.deepEqual(calls.at(-1).args, { options: { title: "title only", body: "", icon: undefined } });

  answer = () => Promise.reject("not shown");
  const failed = new N("x");
  let error = false;
  failed.onerror = () => { error = true; };
  const originalError = console.error;
  console.error = () => {};
  await tick(); await tick();
  console.error = originalError;
  assert.ok(error, "a rejected notify fires onerror");
  assert.throws(() => new N(), TypeError);
  console.log("notification script: all checks passed");
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

constexpr std::string_view kOpenerChecks = R"JS(
(async () => {
  const clicks = listeners.filter((l) => l.type === "click");
  assert.equal(clicks.length, 1, "one click listener on the window");
  const onClick = clicks[0].fn;
  const link = (attrs, tag = "A") => ({
    tagName: tag, target: attrs.target || "",
    href: attrs.href === undefined ? "" : new URL(attrs.href, "trellis://localhost/index.html").href,
    hasAttribute: (n) => n === "href" && attrs.href !== undefined,
  });
  const span = { tagName: "SPAN" };
  // One click: the path runs from the node clicked outwards.
  const click = (path, keys = {}) => {
    const e = { button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false,
                ...keys, prevented: false, composedPath: () => path };
    e.preventDefault = () => { e.prevented = true; };
    const before = calls.length;
    onClick(e);
    return { prevented: e.prevented, opened: calls.slice(before) };
  };
  const blank = (href) => link({ href, target: "_blank" });
  const rows = [
    ["https with _blank", [blank("https://example.com/a")], {}, "https://example.com/a"],
    ["http with _blank", [blank("http://example.com")], {}, "http://example.com/"],
    ["mailto with _blank", [blank("mailto:a@example.com")], {}, "mailto:a@example.com"],
    ["tel with _blank", [blank("tel:+82212345678")], {}, "tel:+82212345678"],
    ["click inside the link", [span, blank("https://example.com/in")], {}, "https://example.com/in"],
    ["area element", [link({ href: "https://example.com/m", target: "_blank" }, "AREA")], {},
     "https://example.com/m"],
    ["ctrl on a plain link", [link({ href: "https://example.com/c" })], { ctrlKey: true },
     "https://example.com/c"],
    ["shift on a plain link", [link({ href: "https://example.com/s" })], { shiftKey: true },
     "https://example.com/s"],
    ["plain same-window link", [link({ href: "https://example.com/p" })], {}, null],
    ["relative plain link", [link({ href: "/chat" })], {}, null],
    ["relative link with ctrl: the own origin", [link({ href: "/chat" })], { ctrlKey: true }, null],
    ["middle button", [blank("https://example.com/")], { button: 1 }, null],
    ["secondary button", [blank("https://example.com/")], { button: 2 }, null],
    ["meta held", [blank("https://example.com/")], { metaKey: true }, null],
    ["alt held", [blank("https://example.com/")], { altKey: true }, null],
    ["ctrl and alt", [link({ href: "https://example.com/" })], { ctrlKey: true, altKey: true }, null],
    ["no address", [link({ target: "_blank" })], {}, null],
    ["javascript URL", [blank("javascript:void(0)")], {}, null],
    ["file URL", [blank("file:///etc/passwd")], {}, null],
    ["ftp URL", [blank("ftp://example.com/")], {}, null],
    ["own scheme", [blank("zentrova-pelm://notification")], {}, null],
    ["not a link", [span], { ctrlKey: true }, null],
    ["other target", [link({ href: "https://example.com/", target: "frame" })], {}, null],
    ["_BLANK", [link({ href: "https://example.com/u", target: "_BLANK" })], {},
     "https://example.com/u"],
    ["_bLaNk", [link({ href: "https://example.com/mixed", target: "_bLaNk" })], {},
     "https://example.com/mixed"],
    ["Kelvin sign is no K", [link({ href: "https://example.com/", target: "_blan\u212A" })], {},
     null],
    ["_blank with a blank", [link({ href: "https://example.com/", target: "_blank " })], {}, null],
    ["blank without the underscore", [link({ href: "https://example.com/", target: "blank" })], {},
     null],
  ];
  for (const [name, path, keys, url] of rows) {
    const r = click(path, keys);
    if (url) {
      assert.ok(r.prevented, name + ": default prevented");
      assert.deepEqual(r.opened, [{ cmd: "plugin:opener|open_url", args: { url } }], name);
    } else {
      assert.ok(!r.prevented, name + ": left to the page");
      assert.deepEqual(r.opened, [], name);
    }
  }
  // Without composedPath (an old event), the target counts.
  const old = { button: 0, target: blank("https://example.com/t"), prevented: false,
                preventDefault() { this.prevented = true; } };
  onClick(old);
  assert.ok(old.prevented);
  console.log("opener script: all checks passed");
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// Runs the script with the checks under Node; the output, and whether Node ended with 0.
std::pair<bool, std::string> run_node(const std::string& name, const std::string& script,
                                      std::string_view checks) {
  // The directory name carries both the script's name and the pid, so the two tests and concurrent
  // test processes do not share files.
  auto dir = std::filesystem::temp_directory_path() /
             ("plugins-page-script-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary ofstream closes at the end of its statement, so both files are flushed before
  // Node starts.
  std::ofstream(dir / "page.js") << script;
  std::ofstream(dir / "check.js") << kPrelude << checks;
  // stderr is merged into the captured output so that Node's assertion messages appear in the
  // test's failure text.
  const std::string command =
      "node " + (dir / "check.js").string() + " " + (dir / "page.js").string() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  if (!out) return {false, "popen failed"};
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), out)) text.append(buf.data(), n);
  // pclose waits for Node and returns its wait status, which is 0 only for a normal exit with code
  // 0. A node binary that cannot be found also yields a nonzero status.
  int status = ::pclose(out);
  std::filesystem::remove_all(dir);
  // The directory is removed before returning, whether or not the checks passed.
  return {status == 0, text};
}

// The success line is required as well as status 0, which catches a run that ended with 0 before
// the asynchronous checks reached their end.
TEST(PageScripts, NotificationApi) {
  auto [ok, out] = run_node("notification", trellis::plugins::notification_page_script(),
                            kNotificationChecks);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("all checks passed"), std::string::npos) << out;
}

TEST(PageScripts, LinkInterception) {
  auto [ok, out] = run_node("opener", trellis::plugins::opener_page_script(), kOpenerChecks);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("all checks passed"), std::string::npos) << out;
}

}  // namespace
