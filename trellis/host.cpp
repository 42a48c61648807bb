/*
 * Builds the strings of the page transport: the command from an IPC request path, the JSON answer
 * body, and the scripts that hand channel messages and events to the page script. It also holds
 * Host's default primary-monitor choice and known-folder lookup.
 */
#include "trellis/host.h"

#include "base/percent.h"
#include "platform/known_folders.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace trellis {
namespace {

// A JSON text is a JavaScript expression; boost::json escapes quotes, backslashes and controls.
std::string js_string(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

std::optional<std::string> ipc_command_from_path(std::string_view path) {
  if (path.substr(0, kIpcPathPrefix.size()) != kIpcPathPrefix) return std::nullopt;
  std::string_view rest = path.substr(kIpcPathPrefix.size());
  // Query and fragment are cut before decoding, so "/__trellis/ipc/plugin%3Aapp%7Cname?x=1" gives
  // "plugin:app|name". An empty or undecodable name gives nothing.
  std::size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto command = base::percent_decode_strict(rest);
  if (!command || command->empty()) return std::nullopt;
  return command;
}

std::string ipc_answer_body(const IpcAnswer& answer) {
  boost::json::object body;
  body["ok"] = answer.ok;
  // The value goes under "value" on success and under "error" otherwise.
  body[answer.ok ? "value" : "error"] = answer.value;
  return boost::json::serialize(body);
}

std::string channel_delivery_script(const ChannelDelivery& d) {
  // The guard makes the script do nothing in a page without the framework's page script.
  std::string js = "window.__TRELLIS__&&window.__TRELLIS__.__channel(";
  js += std::to_string(d.channel_id) + "," + std::to_string(d.index) + ",";
  if (d.json_text) {
    // json_text is spliced in unquoted, as a JavaScript expression.
    js += "{value:" + *d.json_text + "}";
  } else {
    js += "{fetch:" + std::to_string(d.fetch_id) + "}";
  }
  js += ")";
  return js;
}

std::string event_delivery_script(const EventDelivery& d) {
  std::string js = "window.__TRELLIS__&&window.__TRELLIS__.__event(" + js_string(d.event) + ",";
  // An empty payload becomes null, so event "a" with handlers 3 and 4 gives
  // ...__event("a",null,[3,4]).
  js += d.payload_json.empty() ? "null" : d.payload_json;
  js += ",[";
  for (std::size_t i = 0; i < d.handlers.size(); ++i) {
    if (i) js += ",";
    js += std::to_string(d.handlers[i]);
  }
  js += "])";
  return js;
}

std::optional<Monitor> Host::primary_monitor() {
  auto all = monitors();
  if (all.empty()) return std::nullopt;
  return all.front();
}

PathResult Host::known_folder(KnownFolder folder) const {
  switch (folder) {
    case KnownFolder::roaming_app_data: return platform::roaming_app_data();
    case KnownFolder::local_app_data: return platform::local_app_data();
    case KnownFolder::downloads: return platform::downloads_folder();
  }
  // Reached only for a value outside the enum's three folders.
  return base::unexpected(std::string("unknown folder"));
}

}  // namespace trellis
