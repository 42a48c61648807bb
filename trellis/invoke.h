// One page call as native code receives it, the resolver that answers it, and typed reading of
// its arguments by camelCase key.
//
// Threads: the record is built on the main thread and handed to the invoke handler or a plugin
// there; it may then be moved into a task and read on any thread. The Resolver may be used from
// any thread; the answer is carried to the page on the main thread.
#pragma once

#include "base/result.h"
#include "trellis/app.h"
#include "trellis/channel.h"
#include "trellis/grant.h"
#include "trellis/types.h"
#include "trellis/window.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trellis {

// Request headers; names compare without regard to ASCII letter case, as in HTTP.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The text of a call that said it carries JSON but does not parse. Only the app commands that
// asked for it receive one (Builder::own_json_errors); the framework refuses it for all others.
struct MalformedJson {
  Bytes text;
};

// A page call carries a JSON value (normally an object of arguments) or raw bytes.
using InvokeBody = std::variant<boost::json::value, Bytes, MalformedJson>;

// The framework's answer to a JSON body that does not parse.
std::string malformed_json_error(std::string_view command);

// The settled answer: ok with the success value, or not ok with one JSON string.
struct IpcAnswer {
  bool ok = false;
  boost::json::value value;
};

// Settles one page call exactly once; later calls are ignored. Copies share the same call.
// A call whose every Resolver copy is dropped unsettled is rejected, so the page is never left
// waiting.
class Resolver {
 public:
  using Deliver = std::function<void(IpcAnswer)>;

  Resolver() = default;  // settles nothing
  // `deliver` runs once, on the thread that settles (it marshals to the main thread itself).
  Resolver(std::string command, Deliver deliver);

  void resolve(boost::json::value value = nullptr) const;
  void reject(std::string error) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeRecord {
  std::string command;
  InvokeBody body;
  Headers headers;
  Webview webview;  // the calling web view (label and its window's label)
  std::string origin;  // origin of the calling page
  bool own_origin = false;
  // Attached by the gate to plugin and core-module commands.
  std::optional<CommandScope> command_scope;
  std::optional<CommandScope> global_scope;
  Resolver resolver;
  App app;
  std::uint64_t page_generation = 0;  // which page of the web view made the call

  // The raw body, or nothing when the call carried JSON.
  const Bytes* raw_body() const { return std::get_if<Bytes>(&body); }
  // The JSON body, or nothing when the call carried raw bytes or JSON that does not parse.
  const boost::json::value* json_body() const {
    return std::get_if<boost::json::value>(&body);
  }
  bool malformed_json() const { return std::holds_alternative<MalformedJson>(body); }
  // For "plugin:<name>|<cmd>": <cmd>; otherwise the whole command.
  std::string_view plugin_command() const;
};

// The framework's argument error: "invalid args `<key>` for command `<command>`: <detail>".
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail);

// Argument readers. A missing key, null, or a value of another JSON type is an argument error;
// keys nobody reads are ignored. A body that does not parse gives malformed_json_error.
base::Result<std::string, std::string> arg_string(const InvokeRecord& record, std::string_view key);
base::Result<bool, std::string> arg_bool(const InvokeRecord& record, std::string_view key);
// A JSON integer from 0 to 2^64-1. Negative, fractional (1.5, and 1.0 too) and textual values are
// refused, as are numbers beyond the range.
base::Result<std::uint64_t, std::string> arg_u64(const InvokeRecord& record, std::string_view key);
// The page sends {"__TRELLIS_CHANNEL__": <id>}; the channel belongs to the calling page.
base::Result<Channel, std::string> arg_channel(const InvokeRecord& record, std::string_view key);
// The raw JSON value of a key (any type but absent), for commands with free-form arguments.
base::Result<const boost::json::value*, std::string> arg_value(const InvokeRecord& record,
                                                               std::string_view key);

inline constexpr std::string_view kChannelArgKey = "__TRELLIS_CHANNEL__";

}  // namespace trellis
