// The page of a development server in the development build: it is the application's own, so
// it has the page script and its calls are answered as the grant says. It reports to its server,
// then moves on to a page of another port, which must get nothing.
const T = window.__TRELLIS__;
const results = [];

function expect(condition, what) {
  if (!condition) throw new Error(what);
}
async function check(name, body) {
  try {
    results.push({ check: name, ok: true, detail: (await body()) ?? null });
  } catch (e) {
    results.push({ check: name, ok: false, detail: String(e && e.message ? e.message : e) });
  }
}
async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return String(e);
  }
  throw new Error("the call was not rejected");
}

await check("page_script_present", async () => {
  expect(T && T.webview.label === "main", "no page script: " + typeof T);
  return location.origin;
});
await check("policy_applies", async () => {
  expect(window.__inlineRan === undefined, "an inline script ran");
});
await check("granted_commands_answered", async () => {
  const answers = [await T.invoke("plugin:app|version"), await T.invoke("plugin:app|name")];
  expect(answers[0] === "1.16.1" && answers[1] === "Zentrova Pelm", JSON.stringify(answers));
  return answers;
});
await check("app_command_answered", async () => {
  const hidden = await T.invoke("launched_hidden");
  expect(hidden === false, JSON.stringify(hidden));
});
await check("ungranted_command_refused", async () => {
  const e = await rejection(T.invoke("plugin:window|set_size", { label: "main" }));
  expect(e === "Command plugin:window|set_size not allowed by ACL", e);
});
await check("wrong_key_refused", async () => {
  const res = await fetch("trellis://localhost/__trellis/ipc/launched_hidden", {
    method: "POST",
    headers: { "Content-Type": "application/json", "Trellis-Invoke-Key": "00".repeat(32) },
    body: "{}",
  });
  const answer = await res.json();
  expect(answer.ok === false && /invoke key/.test(answer.error), JSON.stringify(answer));
});
await check("events_reach_the_page", async () => {
  let arrive;
  const arrived = new Promise((resolve) => (arrive = resolve));
  await T.event.listen("dev-ping", (e) => arrive(e.payload));
  await T.event.emit("dev-ping", { k: 1 });
  // No time limit here: an event that never comes leaves the report unsent, and the test says so.
  const got = await arrived;
  expect(got && got.k === 1, JSON.stringify(got));
});

await fetch("/report", { method: "POST", body: JSON.stringify(results) });
location.href = (await (await fetch("/next.json")).json()).url;
