// The drag area of an undecorated window: a press there hands the move to the window manager.
const T = window.__TRELLIS__;
document.getElementById("drag").addEventListener("mousedown", (e) => {
  if (e.button !== 0) return;
  T.invoke("plugin:window|start_dragging").then(
      () => T.invoke("dragging", { error: null }),
      (error) => T.invoke("dragging", { error: String(error) }));
});
T.invoke("report", { check: "ready:" + T.webview.label, ok: true, detail: location.href });
