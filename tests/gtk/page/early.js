// Runs before the module scripts: the page script must already be there.
window.__earlySawTrellis = typeof window.__TRELLIS__ === "object";
