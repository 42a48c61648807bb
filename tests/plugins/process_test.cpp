// Process control on the headless host: restart runs the whole exit sequence and starts the
// program anew only at its end; exit ends with the asked code; the spawn of a real program.
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"
#include "trellis/plugins/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace plugins_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only restart and exit are granted; the spawn test calls spawn_program directly and needs no
// grant.
trellis::Config config() {
  return granting({"plugin:process|restart", "plugin:process|exit"});
}

TEST(Process, RestartStartsTheProgramAfterTheExitSequence) {
  Fixture f;
  f.add_plugin("before");
  // relaunch is replaced by a recorder that writes into the fixture's log, so its place among the
  // exit events can be checked.
  f.builder.plugin(trellis::plugins::make_process({.relaunch = [&]() -> base::Result<void, std::string> {
    f.log.push_back("relaunch");
    return {};
  }}));
  trellis::App app = f.build(config());
  int code = f.run(app, [&](HeadlessHost& h) {
    f.log.clear();
    Answer a = call(h, "plugin:process|restart");
    EXPECT_TRUE(a.ok) << a.error();
    // restart only requests the exit; the relaunch comes later in the exit sequence.
    EXPECT_THAT(f.log, ::testing::Not(::testing::Contains("relaunch")))
        << "nothing starts while the application still runs";
  });
  EXPECT_EQ(code, 0);
  // The relaunch comes after the plugins' exit handling ("before:exit") and before the callback's
  // final exit, and the exit code stays 0.
  EXPECT_THAT(f.log, ElementsAre("before:exit-requested:0", "callback:exit-requested:0",
                                 "before:exit", "relaunch", "callback:exit"));
}

TEST(Process, ExitEndsWithTheCode) {
  struct Row {
    json::value code;
    std::optional<int> exit;  // nothing: refused
  };
  // Integers that fit an int are accepted, -1 included. Strings, fractions and 1<<40 are refused;
  // the test then ends with 9, so a refusal shows as code 9.
  const Row rows[] = {{3, 3}, {0, 0}, {-1, -1}, {"3", std::nullopt}, {1.5, std::nullopt},
                      {std::int64_t{1} << 40, std::nullopt}};
  for (const auto& row : rows) {
    Fixture f;
    int relaunched = 0;
    f.builder.plugin(trellis::plugins::make_process({.relaunch = [&]() -> base::Result<void, std::string> {
      ++relaunched;
      return {};
    }}));
    trellis::App app = f.build(config());
    int code = f.run(app, [&](HeadlessHost& h) {
      Answer a = call(h, "plugin:process|exit", {{"code", row.code}});
      if (!row.exit) {
        EXPECT_THAT(a.error(), HasSubstr("invalid args `code`")) << json::serialize(row.code);
        h.request_exit(9);
      }
    });
    EXPECT_EQ(code, row.exit.value_or(9)) << json::serialize(row.code);
    // exit never relaunches, whatever the code.
    EXPECT_EQ(relaunched, 0);
  }
}

TEST(Process, SpawnsAProgramWithItsArgumentsAsGiven) {
  test_support::TempDir dir;
  auto out = dir.path() / "args";
  // Under sh -c, $0 is the output path and "$@" holds the rest. printf ends each argument with
  // "|", so "a b||$HOME;x|" shows no splitting, no dropped empty argument and no expansion.
  // Writing to .tmp and then renaming makes the file appear only when complete.
  auto started = trellis::plugins::spawn_program(
      "/bin/sh", {"sh", "-c", "printf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                  out.string(), "a b", "", "$HOME;x"});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(test_support::wait_for_file(out, kLongWait)) << "the program did not run";
  EXPECT_EQ(test_support::read_file(out), "a b||$HOME;x|");
  // A program that does not exist fails at spawn time, and the error names its path.
  auto missing = trellis::plugins::spawn_program("/nonexistent/program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("/nonexistent/program"));
}

}  // namespace
}  // namespace plugins_test
