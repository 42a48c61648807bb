// One page call through the framework on the headless host: a command answered on the main
// thread, a command answered from a worker thread, and a gated plugin command.
#include "trellis/app.h"
#include "trellis/host/headless/headless_host.h"
#include "trellis/invoke.h"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <thread>

namespace {

namespace json = boost::json;
using trellis::headless::Call;
using trellis::headless::HeadlessHost;

// Grants "plugin:app|version" to windows labelled "main", so the gated-command benchmark is
// answered rather than refused.
trellis::Config config() {
  trellis::Config c;
  c.identifier = "art.bench.trellis";
  c.product_name = "Bench";
  c.version = "1.0.0";
  c.windows.push_back(trellis::WindowConfig{});
  trellis::GrantEntry e;
  e.windows = {"main"};
  c.grant.granted["plugin:app|version"] = {e};
  return c;
}

void run_calls(benchmark::State& state, Call call) {
  auto host = std::make_shared<HeadlessHost>();
  trellis::Builder builder;
  // Answers "echo" inline and "echo_on_worker" from another thread; returning false declines any
  // other command, leaving it to the framework.
  builder.invoke_handler([](trellis::InvokeRecord& r) {
    if (r.command == "echo") {
      r.resolver.resolve(*r.json_body());
    } else if (r.command == "echo_on_worker") {
      // The record is moved into the detached thread, so its resolver answers after the handler
      // has returned and from a thread other than the main one.
      std::thread([rec = std::move(r)] { rec.resolver.resolve(*rec.json_body()); }).detach();
    } else {
      return false;
    }
    return true;
  });
  auto app = builder.build(config(), host);
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  // The timing loop runs inside drive; request_exit(0) after the last iteration is what lets
  // app->run() return.
  host->drive([&](HeadlessHost& h) {
    for (auto _ : state) {
      auto answer = h.invoke(call);
      if (!answer.ok) state.SkipWithError("call refused");
      benchmark::DoNotOptimize(answer);
    }
    h.request_exit(0);
  });
  app->run();
}

void BM_MainThreadCommand(benchmark::State& state) {
  Call call;
  call.command = "echo";
  // These args come back unchanged as the answer, since echo resolves with the call's JSON body.
  call.args = json::object{{"id", "abc-123"}, {"size", 1048576}};
  run_calls(state, call);
}
BENCHMARK(BM_MainThreadCommand);

void BM_WorkerAnsweredCommand(benchmark::State& state) {
  Call call;
  call.command = "echo_on_worker";
  call.args = json::object{{"id", "abc-123"}};
  run_calls(state, call);
}
BENCHMARK(BM_WorkerAnsweredCommand);

void BM_GatedCoreCommand(benchmark::State& state) {
  Call call;
  call.command = "plugin:app|version";
  run_calls(state, call);
}
BENCHMARK(BM_GatedCoreCommand);

}  // namespace
