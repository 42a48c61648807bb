// The profile persists: each run finds the count the run before left in the page's storage.
const T = window.__TRELLIS__;
const count = Number(localStorage.getItem("runs") || "0");
localStorage.setItem("runs", String(count + 1));
T.invoke("report", { check: "storage_count", ok: true, detail: count });
