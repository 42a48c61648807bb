// Closes the window while a call of this page is still unanswered: the app holds the call and
// says so, then the page closes its window; the app answers once the window is gone.
const T = window.__TRELLIS__;
(async function () {
  await T.event.listen("held", () => T.invoke("plugin:window|close"));
  await T.invoke("web_processes");
  T.invoke("hold").catch(() => {});
})();
