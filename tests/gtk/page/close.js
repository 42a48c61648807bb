// Closes the window while a slow call of this page is still unanswered.
const T = window.__TRELLIS__;
T.invoke("delay", { ms: 4000 }).catch(() => {});
setTimeout(() => T.invoke("plugin:window|close"), 100);
