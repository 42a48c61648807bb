// The development server's page opens the web inspector and closes it again through the
// framework's command. The inspector docks in the window below the page: the page sees its
// viewport shrink, then grow back to its full height. Each step is reported to the server.
//
// Plain callbacks, no async function: WebKitGTK 2.50's JavaScript engine crashes the inspected
// page's web process when the inspector attaches while an async function of the page waits
// (seen on a busy machine), and this page is about the command, not that crash.
const T = window.__TRELLIS__;
const full = window.innerHeight;

function report(row) {
  return fetch("/report", { method: "POST", body: JSON.stringify([row]) });
}

// Resolves with the viewport's height once `holds` is true of it.
function height(holds) {
  return new Promise(function (resolve) {
    function look() {
      if (!holds(window.innerHeight)) return;
      window.removeEventListener("resize", look);
      resolve(window.innerHeight);
    }
    window.addEventListener("resize", look);
    look();
  });
}

function toggle(step, holds) {
  const seen = height(holds);
  return T.invoke("plugin:webview|internal_toggle_devtools").then(
    function () {
      return seen.then(function (h) {
        return report({ check: step, ok: true, detail: { full: full, height: h } });
      });
    },
    function (e) {
      return report({ check: step, ok: false, detail: String(e) });
    },
  );
}

toggle("opened", function (h) {
  return h < full;
}).then(function () {
  return toggle("closed", function (h) {
    return h === full;
  });
});
