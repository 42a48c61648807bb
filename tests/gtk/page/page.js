// Drives the host from the page: every check reports through the app command "report"; at
// the end the page takes its picture and moves to the page of another origin.
const T = window.__TRELLIS__;
const list = document.getElementById("checks");

function expect(condition, what) {
  if (!condition) throw new Error(what);
}
// Far above what a check takes on a busy machine: a check that never ends is still reported.
function timeout(ms, what) {
  return new Promise((_, reject) => setTimeout(() => reject(new Error("timed out: " + what)), ms));
}
async function check(name, body) {
  let ok = true, detail = null;
  try {
    detail = (await Promise.race([body(), timeout(60000, name)])) ?? null;
  } catch (e) {
    ok = false;
    detail = String(e && e.message ? e.message : e);
  }
  const li = document.createElement("li");
  li.textContent = name + (ok ? "" : ": " + detail);
  li.className = ok ? "pass" : "fail";
  list.appendChild(li);
  await T.invoke("report", { check: name, ok, detail });
}
async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return String(e);
  }
  throw new Error("the call was not rejected");
}

async function run() {
  await check("page_script_at_document_start", async () => {
    expect(window.__earlySawTrellis === true, "the page script was missing for an early script");
    expect(T.webview.label === "main" && T.webview.windowLabel === "main", "labels");
    expect(window.__probeInjected === true, "the plugin's page script did not run");
  });
  await check("policy_and_secure_context", async () => {
    expect(window.__inlineRan === undefined, "an inline script ran despite the policy");
    expect(window.isSecureContext && typeof crypto.subtle === "object", "not a secure context");
    return location.origin;
  });
  await check("app_command", async () => {
    const r = await T.invoke("echo", { text: "안녕", n: 3 });
    expect(r.args.text === "안녕" && r.args.n === 3, "arguments");
    expect(r.webview === "main" && r.own === true, "caller");
    expect(r.origin === "trellis://localhost", "origin " + r.origin);
    return r;
  });
  await check("core_commands", async () => {
    expect((await T.invoke("plugin:app|version")) === "0.9.0", "version");
    expect((await T.invoke("plugin:window|is_decorated")) === false, "decorated");
    const size = await T.invoke("plugin:window|inner_size");
    expect(size.width === 1000 && size.height === 700, "size " + JSON.stringify(size));
    expect((await T.invoke("plugin:window|title")).startsWith("trellis-gtk-test"), "title");
  });
  await check("plugin_command", async () => {
    expect((await T.invoke("plugin:probe|ping")) === "pong", "ping");
  });
  await check("refused_by_acl", async () => {
    const rows = ["plugin:window|set_size", "plugin:probe|secret", "plugin:APP|version",
                  "plugin:app| version"];
    for (const key of rows) {
      const e = await rejection(T.invoke(key, { width: 1, height: 1 }));
      expect(e === "Command " + key + " not allowed by ACL", key + ": " + e);
    }
  });
  await check("unknown_command", async () => {
    const e = await rejection(T.invoke("no_such_command"));
    expect(e === "command `no_such_command` not found", e);
  });
  await check("refused_without_invoke_key", async () => {
    // The launch's key, as the page script sends it.
    let key = null;
    const send = window.fetch;
    window.fetch = (url, init) => {
      key = new Headers(init.headers).get("Trellis-Invoke-Key");
      return send(url, init);
    };
    try {
      await T.invoke("echo", {});
    } finally {
      window.fetch = send;
    }
    expect(typeof key === "string" && key.length === 64, "no key seen: " + key);
    const post = async (k) => {
      const headers = { "Content-Type": "application/json" };
      if (k !== null) headers["Trellis-Invoke-Key"] = k;
      const res = await fetch(location.origin + "/__trellis/ipc/echo",
                              { method: "POST", headers, body: "{}" });
      return res.json();
    };
    const good = await post(key);
    expect(good.ok === true, "the launch's own key: " + JSON.stringify(good));
    const other = (key.endsWith("0") ? key.slice(0, -1) + "1" : key.slice(0, -1) + "0");
    const out = [];
    for (const k of [null, "", "00".repeat(32), other, key.slice(0, -1), key.slice(0, 32),
                     key + "0", key + key]) {
      const answer = await post(k);
      expect(answer.ok === false && /invoke key/.test(answer.error),
             JSON.stringify(k) + ": " + JSON.stringify(answer));
      out.push(answer.error);
    }
    return out;
  });
  await check("channel_messages_in_order", async () => {
    const count = 60;
    const got = [];
    let done;
    const all = new Promise((resolve) => (done = resolve));
    const channel = new T.Channel((m) => {
      got.push(m);
      if (got.length === count) done();
    });
    expect((await T.invoke("stream", { channel, count })) === count, "stream answer");
    await all;
    got.forEach((m, i) => {
      expect(m.i === i, "message " + i + " arrived as " + m.i);
      expect(m.pad.length === (i % 10 === 9 ? 20000 : 10), "message " + i + " size");
    });
  });
  const bytes = new Uint8Array(300000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
  const sum = bytes.reduce((a, b) => (a + b) >>> 0, 0);
  await check("raw_body_with_headers", async () => {
    const r = await T.invoke("bytes", bytes, { headers: { "X-Probe": "raw-1" } });
    expect(r.size === bytes.length && r.sum === sum, "body " + JSON.stringify(r));
    expect(r.probe === "raw-1" && r.type === "application/octet-stream", JSON.stringify(r));
  });
  await check("blob_body_sent_as_bytes", async () => {
    const r = await T.invoke("bytes", new Blob([bytes]), { headers: { "X-Probe": "blob" } });
    expect(r.size === bytes.length && r.sum === sum && r.probe === "blob", JSON.stringify(r));
  });
  await check("answers_out_of_order", async () => {
    // The app holds the first call until it is let go; the later ones are answered meanwhile.
    let released = false;
    const held = T.invoke("hold").then((v) => {
      expect(released, "the held call was answered before it was let go");
      return v;
    });
    const results = await Promise.all([...Array(20).keys()].map((n) => T.invoke("echo", { n })));
    results.forEach((r, n) => expect(r.args.n === n, "echo " + n));
    released = true;
    await T.invoke("release");
    const answer = await held;
    expect(answer === "released", "held call " + JSON.stringify(answer));
  });
  await check("events", async () => {
    const loop = [];
    let heard, first, end;
    const native = new Promise((r) => (heard = r));
    const once = new Promise((r) => (first = r));
    const ended = new Promise((r) => (end = r));
    await T.event.listen("native-ping", (e) => heard(e.payload));
    const off = await T.event.listen("loop", (e) => {
      loop.push(e.payload.k);
      first();
    });
    await T.event.listen("loop-end", () => end());
    await T.invoke("emit_back", { text: "안녕" });
    await T.event.emit("loop", { k: 1 });
    await once;
    await off();
    await T.event.emit("loop", { k: 2 });
    // Events arrive in the order they were sent: this one comes after k 2 would have.
    await T.event.emit("loop-end", {});
    await ended;
    const ping = await native;
    expect(ping && ping.text === "안녕", "native event " + JSON.stringify(ping));
    expect(loop.join() === "1", "page events " + loop.join());
  });
  const failed = list.querySelectorAll("li.fail").length;
  const status = document.getElementById("status");
  status.textContent = failed ? failed + "개 실패" : "모두 통과 — 다른 출처로 이동합니다";
  status.className = "done";
  // The picture is taken once the screen shows the final state: the colour of the finished status
  // line at its right end, past its text.
  const line = status.getBoundingClientRect();
  await T.invoke("screenshot", {
    x: Math.round(line.right - 4),
    y: Math.round(line.top + line.height / 2),
    colour: [90, 60, 45],
  });
  location.href = await T.invoke("foreign_url");
}

run().catch((e) => T.invoke("report", { check: "page_script_ran", ok: false, detail: String(e) }));
