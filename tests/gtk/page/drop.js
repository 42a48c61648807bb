// Reports what reaches the page of a drag of files: the framework's events (a window that
// handles dropped files itself) or the web's own drag-and-drop (one that leaves them to the page).
// The reports go one after another, so one sent last comes last.
const T = window.__TRELLIS__;
const label = T.webview.label;
let last = Promise.resolve();
const report = (check, detail) =>
  (last = last.then(() => T.invoke("report", { check: check + ":" + label, ok: true, detail }))
               .catch(() => {}));

for (const name of ["drag-enter", "drag-over", "drag-drop", "drag-leave"]) {
  await T.event.listen("trellis://" + name, (e) => report("event-" + name, e.payload));
}
// Taken in as it comes in and while it moves, as a page that takes drops does.
document.addEventListener("dragenter", (e) => {
  e.preventDefault();
  report("web-dragenter", null);
});
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  report("web-drop", [...e.dataTransfer.types]);
});
// Asked at the end: what the drags gave this page came before.
await T.event.listen("flush", () => report("flushed", null));
report("ready", location.href);
