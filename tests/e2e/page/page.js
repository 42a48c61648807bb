// Calls a few of the application's commands over the real IPC, then waits for links handed over
// by later launches. The answers are written down by the test app's host, not by this page.
const t = window.__TRELLIS__;
const quiet = (p) => p.catch(() => {});

await quiet(t.invoke("launched_hidden"));
await quiet(t.invoke("take_push_route"));
await quiet(t.invoke("mobile_update_check"));
await quiet(t.invoke("plugin:window|set_size", { label: "main" }));
await quiet(t.invoke("plugin:webview|internal_toggle_devtools"));
await quiet(t.invoke("save_download", new TextEncoder().encode("saved by the page"), {
  headers: { "x-file-name": "e2e%20note.txt" },
}));

await t.event.listen("deep-link://new-url", () => quiet(t.invoke("plugin:deep-link|get_current")));
// Asked once more with nothing handed over yet: the test waits for this answer.
await quiet(t.invoke("plugin:deep-link|get_current"));
