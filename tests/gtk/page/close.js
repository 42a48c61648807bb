// Closes the window while a call of this page is still unanswered.
const T = window.__TRELLIS__;
(async function () {
  await T.invoke("web_processes");
  T.invoke("delay", { ms: 1500 }).catch(() => {});
  setTimeout(() => T.invoke("plugin:window|close"), 100);
})();
