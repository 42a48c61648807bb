// Reports what reaches the page of a drag of files: the framework's events (a window that
// handles dropped files itself) or the web's own drag-and-drop (one that leaves them to the page).
const T = window.__TRELLIS__;
const label = T.webview.label;
const report = (check, detail) => T.invoke("report", { check: check + ":" + label, ok: true, detail });

for (const name of ["drag-enter", "drag-over", "drag-drop", "drag-leave"]) {
  await T.event.listen("trellis://" + name, (e) => report("event-" + name, e.payload));
}
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  report("web-drop", [...e.dataTransfer.types]);
});
report("ready", location.href);
