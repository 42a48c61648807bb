// The single-instance guard and process control between real processes: a second launch hands
// its arguments and working directory to the first and ends with 0; an instance killed with
// SIGKILL does not block the next start; a restart starts a new process that becomes the
// instance.
#include "child_process.h"
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;

const std::string kHelper = PLUGINS_HELPER;
const std::string kId = "art.test.plugins-helper";

TEST(SingleInstanceProcesses, ASecondLaunchHandsOverAndEndsWithZero) {
  test_support::TempDir run, work;
  ChildProcess first({kHelper, "serve", run.path().string(), kId});
  ASSERT_TRUE(first.wait_for_output("claimed\n", kLongWait)) << first.output();

  const std::vector<std::string> argv = {kHelper, "serve", run.path().string(), kId,
                                         "x-trellis://notification?user=u&route=/chat", "",
                                         "두 단어"};
  ChildProcess second(argv, work.path().string());
  EXPECT_EQ(second.wait(kLongWait), 0) << second.output();
  EXPECT_THAT(second.output(), ::testing::Not(HasSubstr("claimed")));

  EXPECT_EQ(first.wait(kLongWait), 0) << first.output();
  std::string out = first.output();
  auto line = out.substr(out.find('{'));
  json::value got = json::parse(line.substr(0, line.find('\n')));
  json::array expected;
  for (const auto& a : argv) expected.emplace_back(a);
  EXPECT_EQ(got.at("args"), expected) << "the program path first, every argument as given";
  EXPECT_EQ(got.at("cwd"), json::value(work.path().string()));
}

TEST(SingleInstanceProcesses, AKilledInstanceDoesNotBlockTheNextStart) {
  test_support::TempDir run;
  {
    ChildProcess crashed({kHelper, "serve", run.path().string(), kId});
    ASSERT_TRUE(crashed.wait_for_output("claimed\n", kLongWait)) << crashed.output();
    crashed.kill_hard();
    EXPECT_EQ(crashed.wait(kLongWait), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(run.path() / (kId + ".instance"))) << "the crash left its socket";

  ChildProcess next({kHelper, "serve", run.path().string(), kId});
  ASSERT_TRUE(next.wait_for_output("claimed\n", kLongWait)) << next.output();
  ChildProcess later({kHelper, "serve", run.path().string(), kId, "hello"});
  EXPECT_EQ(later.wait(kLongWait), 0) << later.output();
  EXPECT_EQ(next.wait(kLongWait), 0) << next.output();
  EXPECT_THAT(next.output(), HasSubstr("\"hello\""));
}

TEST(SingleInstanceProcesses, ARestartBecomesTheNewInstance) {
  test_support::TempDir run, dir;
  const fs::path marker = dir.path() / "runs";
  ChildProcess first({kHelper, "restart", run.path().string(), kId, marker.string()});
  EXPECT_EQ(first.wait(kLongWait), 0) << first.output();
  // The new process writes to the same output; it ends by itself once it holds the instance.
  ASSERT_TRUE(first.wait_for_output("claimed\n", kLongWait)) << first.output();
  EXPECT_TRUE(first.wait_for_end_of_output(kLongWait)) << "the restarted program did not end";
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "runrun");
}

}  // namespace
}  // namespace plugins_test
