// The invoke argument readers, over whatever a page sends as the arguments of an application
// command: each reader gives the value of its key or the framework's argument error, exactly as
// a plain reading of the JSON that was sent says, and nothing crashes or throws. The numbers'
// reference is their JSON text: a value reads as an unsigned 64-bit integer when its serialised
// form is digits only, and then as that number.
//
// The input is the arguments as the page's JSON text, sent as it is (text that is not JSON must
// be refused before any reader runs); an input that starts with a zero byte sends the rest as a
// raw body instead. One application runs on a headless host for the whole run, on a thread of
// its own (its main thread); each input is one page call made there.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/result.h"
#include "trellis/app.h"
#include "trellis/host/headless/headless_host.h"
#include "trellis/invoke.h"

namespace {

namespace json = boost::json;
using trellis::headless::Call;
using trellis::headless::HeadlessHost;

constexpr std::string_view kCommand = "read_args";

void check(bool ok, const std::string& what) {
  if (!ok) base::fail_fast(what.c_str());
}

// The call being made, shared between the fuzzer's thread and the application's main thread.
struct Exchange {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<Call> call;  // set by the fuzzer, taken by the main thread
  // What the framework must make of the call's body: the arguments it holds, or nothing for a
  // raw body; `valid_json` false when the text is not JSON.
  std::optional<json::value> expected_args;
  bool valid_json = true;
  bool answered = false;
  bool handled = false;  // the handler ran for this call
};
// Never destroyed: the main thread still waits on it when the fuzzer ends the process.
Exchange& exchange = *new Exchange;

// The digits of a JSON number that is a plain non-negative integer, or nothing.
std::optional<std::string> reference_u64(const json::value& v) {
  if (!v.is_number()) return std::nullopt;
  std::string text = json::serialize(v);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return text;
}

template <class T>
void expect_error(const base::Result<T, std::string>& got, std::string_view key,
                  std::string_view detail_prefix, const char* reader) {
  check(!got.ok(), std::string(reader) + " accepted what it must refuse");
  const std::string prefix = trellis::arg_error(kCommand, key, detail_prefix);
  check(got.error().rfind(prefix, 0) == 0,
        std::string(reader) + " answered another error: " + got.error());
}

// Every reader for one key, against what was sent (`args` nothing: a raw body).
void check_key(const trellis::InvokeRecord& r, const json::value* args, std::string_view key) {
  auto value = trellis::arg_value(r, key);
  auto text = trellis::arg_string(r, key);
  auto flag = trellis::arg_bool(r, key);
  auto number = trellis::arg_u64(r, key);
  auto channel = trellis::arg_channel(r, key);

  const char* refusal = nullptr;
  if (!args) {
    refusal = "the call carries raw bytes, not an object of arguments";
  } else if (!args->is_object()) {
    refusal = "the arguments are not a JSON object";
  }
  const json::value* sent = nullptr;
  if (!refusal) {
    for (const auto& entry : args->get_object()) {
      if (entry.key() == key) sent = &entry.value();
    }
    if (!sent) refusal = "missing required key";
  }
  if (refusal) {
    expect_error(value, key, refusal, "arg_value");
    expect_error(text, key, refusal, "arg_string");
    expect_error(flag, key, refusal, "arg_bool");
    expect_error(number, key, refusal, "arg_u64");
    expect_error(channel, key, refusal, "arg_channel");
    return;
  }

  // Compared as written out: Boost.JSON 1.81 reads "0e819" as NaN, which equals nothing.
  check(value.ok() && json::serialize(**value) == json::serialize(*sent),
        "arg_value gave another value");

  if (sent->is_string()) {
    check(text.ok() && *text == std::string_view(sent->get_string()), "arg_string gave another text");
  } else {
    expect_error(text, key, "expected a string, found ", "arg_string");
  }

  if (sent->is_bool()) {
    check(flag.ok() && *flag == sent->get_bool(), "arg_bool gave another boolean");
  } else {
    expect_error(flag, key, "expected a boolean, found ", "arg_bool");
  }

  if (auto digits = reference_u64(*sent)) {
    check(number.ok() && std::to_string(*number) == *digits,
          "arg_u64 refused or changed " + *digits);
  } else {
    expect_error(number, key, "expected an unsigned 64-bit integer, found ", "arg_u64");
  }

  const json::value* id = sent->is_object() ? sent->get_object().if_contains(trellis::kChannelArgKey)
                                            : nullptr;
  std::optional<std::string> id_digits = id ? reference_u64(*id) : std::nullopt;
  if (id_digits) {
    check(channel.ok() && std::to_string(channel->id()) == *id_digits,
          "arg_channel refused or changed channel " + *id_digits);
  } else {
    expect_error(channel, key, "expected a page channel", "arg_channel");
  }
}

const json::value* sent_args = nullptr;  // what the current call carries as JSON, if JSON

bool handle(trellis::InvokeRecord& r) {
  if (r.command != kCommand) return false;
  std::vector<std::string> keys = {"value", std::string(trellis::kChannelArgKey), ""};
  if (sent_args && sent_args->is_object()) {
    for (const auto& entry : sent_args->get_object()) keys.emplace_back(entry.key());
  }
  for (const auto& key : keys) check_key(r, sent_args, key);
  exchange.handled = true;
  r.resolver.resolve();
  return true;
}

// The application's main thread: builds the application and makes each call it is handed.
void run_application() {
  auto host = std::make_shared<HeadlessHost>();
  trellis::Builder builder;
  builder.invoke_handler(handle);
  trellis::Config config;
  config.identifier = "art.test.fuzz";
  config.product_name = "Fuzz";
  config.version = "1.0.0";
  trellis::WindowConfig main;
  main.label = "main";
  main.visible = false;
  config.windows.push_back(main);
  auto app = builder.build(std::move(config), host);
  check(app.ok(), "the application did not build");
  host->drive([](HeadlessHost& h) {
    for (;;) {
      Call call;
      bool valid_json = true;
      {
        std::unique_lock lock(exchange.mutex);
        exchange.wake.wait(lock, [] { return exchange.call.has_value(); });
        call = std::move(*exchange.call);
        exchange.call.reset();
        valid_json = exchange.valid_json;
      }
      sent_args = exchange.expected_args ? &*exchange.expected_args : nullptr;
      exchange.handled = false;
      auto answer = h.invoke(call);
      check(answer.settled, "the call was never answered");
      if (valid_json) {
        check(answer.ok && exchange.handled, "the call was not answered by the handler");
      } else {
        check(!answer.ok && !exchange.handled &&
                  answer.value == json::value("the arguments of `read_args` are not valid JSON"),
              "text that is not JSON reached the handler or was refused otherwise");
      }
      {
        std::lock_guard lock(exchange.mutex);
        exchange.answered = true;
      }
      exchange.wake.notify_all();
    }
  });
  (void)app->run();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::thread(run_application).detach();  // lives until the fuzzer ends the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Call call;
  call.command = std::string(kCommand);
  std::optional<json::value> expected;
  bool valid_json = true;
  if (!input.empty() && input.front() == '\0') {
    call.raw = trellis::Bytes(data + 1, data + size);
  } else {
    call.args_text = std::string(input);
    boost::system::error_code ec;
    json::value args = json::parse(input, ec);
    valid_json = !ec;
    if (valid_json) expected = std::move(args);
  }
  std::unique_lock lock(exchange.mutex);
  exchange.expected_args = std::move(expected);
  exchange.valid_json = valid_json;
  exchange.answered = false;
  exchange.call = std::move(call);
  exchange.wake.notify_all();
  exchange.wake.wait(lock, [] { return exchange.answered; });
  return 0;
}
