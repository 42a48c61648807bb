// A page of another origin in the application's window: it must get neither the page script
// nor an answer from the application's own origin.
(async function () {
  const results = [];
  const add = (check, ok, detail) => results.push({ check, ok, detail });
  add("foreign_page_is_other_origin", location.origin.startsWith("http://127.0.0.1"),
      location.origin);
  // Nothing was injected at all: not even a plugin's part, which has no origin test of its own.
  add("foreign_page_has_no_page_script",
      typeof window.__TRELLIS__ === "undefined" && window.__probeInjected === undefined,
      typeof window.__TRELLIS__ + " " + typeof window.__probeInjected);
  const calls = [
    ["foreign_simple_call_refused", { "Content-Type": "text/plain" }],
    ["foreign_keyed_call_refused",
     { "Content-Type": "application/json", "Trellis-Invoke-Key": "00".repeat(32) }],
  ];
  for (const [check, headers] of calls) {
    try {
      const res = await fetch("trellis://localhost/__trellis/ipc/echo",
                              { method: "POST", headers, body: "{}" });
      add(check, false, "the page read an answer: " + res.status + " " + (await res.text()));
    } catch (e) {
      add(check, true, String(e));
    }
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(results) });
})();
