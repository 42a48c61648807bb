/*
 * Implements header lookup that ignores ASCII case, the one-shot Resolver that settles a page
 * call, and the typed argument readers. Each arg_* reader starts with arg_value, which checks in
 * turn for malformed JSON, a raw body, a body that is not an object and a missing key; the reader
 * then checks the type and wraps any problem in arg_error's message format. Resolver copies share
 * one State whose atomic flag lets the first resolve or reject through and ignores the rest; if
 * the last copy goes away unsettled, the State's destructor rejects the call.
 */
#include "trellis/invoke.h"

#include "trellis/core.h"

#include <boost/json/string.hpp>

#include <cmath>

namespace trellis {
namespace {

// Compares byte by byte, folding only A-Z to lowercase by adding 32; other bytes, non-ASCII ones
// included, must match exactly, and no locale is consulted.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const char* kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
    // The numeric kinds int64, uint64 and double all reach this default.
    default: return "a number";
  }
}

std::string expected(const char* what, const boost::json::value& found) {
  // For example, expected("a string", true) gives "expected a string, found a boolean".
  return std::string("expected ") + what + ", found " + kind_name(found);
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  // Duplicate names are kept, in insertion order.
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // A linear scan that returns the first entry whose name matches.
  for (const auto& [n, v] : entries_) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::remove(std::string_view name) {
  // Removes every entry with that name, whatever its letter case.
  std::erase_if(entries_, [&](const auto& e) { return ascii_iequal(e.first, name); });
}

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> settled{false};

  void settle(IpcAnswer answer) {
    // exchange lets exactly one settling thread through even under races; an empty deliver still
    // marks the call settled.
    if (settled.exchange(true)) return;
    if (deliver) deliver(std::move(answer));
  }
  ~State() {
    // Runs when the last Resolver copy releases the State; an unsettled call is rejected with a
    // message naming its command.
    if (!settled.load()) {
      settle({false, boost::json::string("command `" + command + "` ended without an answer")});
    }
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Resolver::resolve(boost::json::value value) const {
  // A default-constructed Resolver has no state, so resolve and reject do nothing and settled
  // reports false.
  if (state_) state_->settle({true, std::move(value)});
}

void Resolver::reject(std::string error) const {
  if (state_) state_->settle({false, boost::json::string(error)});
}

bool Resolver::settled() const { return state_ && state_->settled.load(); }

std::string_view InvokeRecord::plugin_command() const {
  std::string_view c = command;
  // "plugin:fs|read" gives "read"; "plugin:fs" with no bar, or a command without the "plugin:"
  // prefix, comes back whole.
  if (c.substr(0, 7) != "plugin:") return c;
  auto bar = c.find('|');
  return bar == std::string_view::npos ? c : c.substr(bar + 1);
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string malformed_json_error(std::string_view command) {
  std::string out = "the arguments of `";
  out.append(command).append("` are not valid JSON");
  return out;
}

base::Result<const boost::json::value*, std::string> arg_value(const InvokeRecord& record,
                                                               std::string_view key) {
  // The checks run in a fixed order, so a body that does not parse is reported as such before any
  // key is looked at.
  if (record.malformed_json()) return base::unexpected(malformed_json_error(record.command));
  const boost::json::value* body = record.json_body();
  if (!body) {
    return base::unexpected(arg_error(record.command, key,
                                      "the call carries raw bytes, not an object of arguments"));
  }
  const boost::json::object* args = body->if_object();
  if (!args) {
    return base::unexpected(arg_error(record.command, key, "the arguments are not a JSON object"));
  }
  auto it = args->find(key);
  if (it == args->end()) {
    return base::unexpected(arg_error(record.command, key, "missing required key"));
  }
  // A key whose value is null is returned here; the typed readers then refuse it by its type.
  return &it->value();
}

base::Result<std::string, std::string> arg_string(const InvokeRecord& record,
                                                  std::string_view key) {
  auto v = arg_value(record, key);
  // Errors from arg_value are already formatted and pass through unchanged.
  if (!v) return base::unexpected(v.error());
  if (!(*v)->is_string()) {
    return base::unexpected(arg_error(record.command, key, expected("a string", **v)));
  }
  const auto& s = (*v)->get_string();
  return std::string(s.data(), s.size());
}

base::Result<bool, std::string> arg_bool(const InvokeRecord& record, std::string_view key) {
  auto v = arg_value(record, key);
  if (!v) return base::unexpected(v.error());
  if (!(*v)->is_bool()) {
    return base::unexpected(arg_error(record.command, key, expected("a boolean", **v)));
  }
  return (*v)->get_bool();
}

namespace {

// The JSON value as an unsigned 64-bit integer, or why not.
base::Result<std::uint64_t, std::string> to_u64(const boost::json::value& v) {
  // Boost.JSON stores non-negative literals that fit in int64 as int64, so those are accepted
  // after the sign check below.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) {
      return base::unexpected(std::string(
          "expected an unsigned 64-bit integer, found a negative number"));
    }
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    // The parser keeps integers as integers; a double came with a fraction or exponent (1.0, 1e3)
    // or lies beyond 64 bits.
    double d = v.get_double();
    // 2^64 is exactly representable as a double, so any finite value at or above it in magnitude
    // is out of range: 2e19 is reported out of range, while 1e3 or 1.5 get the
    // fraction-or-exponent message.
    const char* why = (std::isfinite(d) && std::fabs(d) >= 18446744073709551616.0)
                          ? "expected an unsigned 64-bit integer, found a number out of range"
                          : "expected an unsigned 64-bit integer, found a number with a fraction "
                            "or exponent";
    return base::unexpected(std::string(why));
  }
  return base::unexpected(expected("an unsigned 64-bit integer", v));
}

}  // namespace

base::Result<std::uint64_t, std::string> arg_u64(const InvokeRecord& record,
                                                 std::string_view key) {
  auto v = arg_value(record, key);
  if (!v) return base::unexpected(v.error());
  auto n = to_u64(**v);
  // The conversion's reason becomes the detail of the argument error.
  if (!n) return base::unexpected(arg_error(record.command, key, n.error()));
  return *n;
}

base::Result<Channel, std::string> arg_channel(const InvokeRecord& record, std::string_view key) {
  auto v = arg_value(record, key);
  if (!v) return base::unexpected(v.error());
  const boost::json::object* o = (*v)->if_object();
  // The value must be an object holding the channel key with an unsigned 64-bit id; anything else
  // gives the same "expected a page channel" detail.
  const boost::json::value* id = o ? o->if_contains(kChannelArgKey) : nullptr;
  // When no id is found, n is set to an error whose text is never shown.
  auto n = id ? to_u64(*id) : base::Result<std::uint64_t, std::string>(base::unexpected(""));
  if (!n) {
    return base::unexpected(arg_error(record.command, key, "expected a page channel"));
  }
  const auto& core = detail::Access::core(record.app);
  // The record holds the App; once its core is gone, no channel can be looked up.
  if (!core) return base::unexpected(arg_error(record.command, key, "the application is gone"));
  // The channel is looked up by the calling web view's label and page generation, which ties it to
  // the page that made the call.
  return core->hub().channel(record.webview.label(), record.page_generation, *n);
}

}  // namespace trellis
