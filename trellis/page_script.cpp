// The framework's page script: window.__TRELLIS__ with invoke, callbacks, page channels and
// events. It is injected at document start into pages of the own origin; the origin test below
// keeps it (and the key it carries) out of any other page even if a host injects too widely.
#include "trellis/core.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace trellis::detail {
namespace {

// The script is a template: framework_page_script replaces each @NAME@ with a JSON literal. It
// runs only once per page and only on a listed origin. invoke posts to ORIGIN/__trellis/ipc/<cmd>
// with the key header, returns answer.value when ok, and throws answer.error otherwise. Channel
// keeps __next as the index it must deliver next and parks early arrivals in __pending; each
// delivered promise is chained on __chain, so a fetched large message still precedes later ones.
// once covers a handler that fires before listen resolves: stop is still null then, so off is
// called afterwards.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  const KEY = @KEY@, ORIGIN = @ORIGIN@, PAGES = @PAGES@, LABEL = @LABEL@, WINDOW = @WINDOW@;
  if (window.__TRELLIS__ || !PAGES.includes(location.protocol + "//" + location.host)) return;
  const IPC = ORIGIN + "/__trellis/ipc/";
  const callbacks = new Map();
  let nextId = 1;

  function transformCallback(fn, once) {
    const id = nextId++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      return fn ? fn(value) : undefined;
    });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }

  // The IPC body: JSON text, or bytes. A Blob is turned into bytes first: hosts cannot take one.
  async function toBody(args) {
    if (typeof Blob !== "undefined" && args instanceof Blob) {
      return { body: await args.arrayBuffer(), type: "application/octet-stream" };
    }
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return { body: args, type: "application/octet-stream" };
    }
    return { body: JSON.stringify(args === undefined ? {} : args), type: "application/json" };
  }

  async function invoke(cmd, args, options) {
    const b = await toBody(args);
    const headers = new Headers((options && options.headers) || {});
    headers.set("Content-Type", b.type);
    headers.set("Trellis-Invoke-Key", KEY);
    const response = await fetch(IPC + encodeURIComponent(cmd),
                                 { method: "POST", headers, body: b.body });
    const answer = await response.json();
    if (answer && answer.ok) return answer.value;
    throw (answer ? answer.error : "invalid answer");
  }

  // Messages arrive numbered per channel; they are handed on strictly in that order, also when a
  // large one has to be collected first.
  const channels = new Map();
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback(null);
      this.__next = 0;
      this.__pending = new Map();
      this.__chain = Promise.resolve();
      channels.set(this.id, this);
    }
    toJSON() { return { __TRELLIS_CHANNEL__: this.id }; }
    __take(index, promise) {
      this.__pending.set(index, promise);
      while (this.__pending.has(this.__next)) {
        const p = this.__pending.get(this.__next);
        this.__pending.delete(this.__next);
        this.__next += 1;
        this.__chain = this.__chain.then(() => p).then(
            (value) => { try { this.onmessage(value); } catch (e) { console.error(e); } },
            (error) => console.error("trellis: a channel message was lost", error));
      }
    }
  }
  function __channel(id, index, message) {
    const channel = channels.get(id);
    if (!channel) return;
    const p = "value" in message ? Promise.resolve(message.value)
        : invoke("plugin:__trellis|fetch_channel", { message: message.fetch });
    channel.__take(index, p);
  }

  async function unlisten(event, id) {
    callbacks.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  }
  async function listen(event, handler) {
    const id = transformCallback(handler);
    await invoke("plugin:event|listen", { event, handler: id });
    return () => unlisten(event, id);
  }
  async function once(event, handler) {
    let fired = false, stop = null;
    const off = await listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    });
    stop = off;
    if (fired) off();
    return off;
  }
  function emit(event, payload) { return invoke("plugin:event|emit", { event, payload }); }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target, event, payload });
  }
  function __event(event, payload, handlers) {
    for (const id of handlers) {
      const cb = callbacks.get(id);
      if (cb) {
        try { cb({ event, id, payload }); } catch (e) { console.error(e); }
      }
    }
  }

  Object.defineProperty(window, "__TRELLIS__", {
    value: Object.freeze({
      invoke, transformCallback, unregisterCallback, Channel,
      event: Object.freeze({ listen, once, unlisten, emit, emitTo }),
      webview: Object.freeze({ label: LABEL, windowLabel: WINDOW }),
      __channel, __event,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Serialises the text as a JSON string literal, with its quotes and escapes, so a quote or
// backslash in a key or label lands in the script as data, not code: ab"c becomes "ab\"c".
std::string js_text(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

// Only the first occurrence is replaced, searching from the start of s. A missing placeholder
// leaves s unchanged. Each placeholder appears once in kScript.
void put(std::string& s, std::string_view what, const std::string& with) {
  std::size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

std::string origins_js(const std::vector<std::string>& origins) {
  boost::json::array list;
  for (const auto& o : origins) list.emplace_back(boost::json::string(o));
  return boost::json::serialize(list);
}

}  // namespace

std::string own_pages_only(std::string_view script, const std::vector<std::string>& origins) {
  return "if (" + origins_js(origins) +
         ".includes(location.protocol + \"//\" + location.host)) {\n" + std::string(script) + "\n}";
}

// Fills the five placeholders with JSON literals. The result is the complete script for one
// webview, carrying its invoke key, the IPC origin, its label and its window's label.
std::string framework_page_script(const PageScriptParams& p) {
  std::string s(kScript);
  put(s, "@KEY@", js_text(p.invoke_key));
  put(s, "@ORIGIN@", js_text(p.origin));
  put(s, "@PAGES@", origins_js(p.page_origins));
  put(s, "@LABEL@", js_text(p.webview_label));
  put(s, "@WINDOW@", js_text(p.window_label));
  return s;
}

}  // namespace trellis::detail
