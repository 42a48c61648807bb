// Reports what the page sees of its window's settings: the user agent, a count kept in the
// page's storage (a persistent profile keeps it from run to run, a private one does not), and
// its width in page pixels whenever that changes (a zoom changes it).
const T = window.__TRELLIS__;
const key = "runs:" + T.webview.label;
const count = Number(localStorage.getItem(key) || "0") + 1;
localStorage.setItem(key, String(count));
T.invoke("report", {
  check: "page:" + T.webview.label,
  ok: true,
  detail: { ua: navigator.userAgent, runs: count, width: innerWidth },
});
addEventListener("resize", () =>
  T.invoke("report", { check: "width:" + T.webview.label, ok: true, detail: innerWidth }));
// A key with Ctrl held reaches the page once the window had its chance to zoom on it.
addEventListener("keyup", (e) => {
  if (e.ctrlKey) T.invoke("report", { check: "key:" + T.webview.label, ok: true, detail: innerWidth });
});
