// The frame of the undecorated window: a drag area and the minimise, maximise and close buttons.
// Everything goes through the window commands granted to this window.

// The one place that knows the framework's page-side call.
function invoke(command, args = {}) {
  const bridge = window.__TRELLIS__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new Error("the native bridge is not available"));
  }
  return bridge.invoke(command, args);
}

// The window this page runs in, as the framework names it.
function windowLabel() {
  return window.__TRELLIS__?.webview?.windowLabel ?? "main";
}

function windowCommand(name) {
  // A refused or failed window command changes nothing on screen; there is nobody to tell.
  return invoke(`plugin:window|${name}`, { label: windowLabel() }).catch(() => {});
}

const SVG_NS = "http://www.w3.org/2000/svg";

function glyph(paths) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 10 10");
  svg.setAttribute("aria-hidden", "true");
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

function frameButton(kind, label, paths, command) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = `frame-button frame-${kind}`;
  button.title = label;
  button.setAttribute("aria-label", label);
  button.append(glyph(paths));
  button.addEventListener("click", () => windowCommand(command));
  // A press on a button must not start a drag of the window.
  button.addEventListener("mousedown", (event) => event.stopPropagation());
  return button;
}

export function createWindowFrame(title) {
  const bar = document.createElement("header");
  bar.className = "frame";

  const drag = document.createElement("div");
  drag.className = "frame-drag";
  drag.title = "끌어서 창 이동, 두 번 눌러 최대화";
  const name = document.createElement("span");
  name.className = "frame-title";
  name.textContent = title;
  drag.append(name);
  drag.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    // The second press of a double click maximises instead of starting another drag.
    windowCommand(event.detail === 2 ? "toggle_maximize" : "start_dragging");
  });

  const buttons = document.createElement("div");
  buttons.className = "frame-buttons";
  buttons.append(
    frameButton("minimize", "최소화", ["M1 5.5h8"], "minimize"),
    frameButton("maximize", "최대화 / 이전 크기로", ["M1.5 1.5h7v7h-7z"], "toggle_maximize"),
    frameButton("close", "닫기", ["M1.5 1.5l7 7", "M8.5 1.5l-7 7"], "close"),
  );

  bar.append(drag, buttons);
  return bar;
}
