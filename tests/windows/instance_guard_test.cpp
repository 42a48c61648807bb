// The single-instance claim across processes: a named mutex per log-on session and the hand-over
// of a later launch's arguments and working directory over the running instance's pipe.
#include "platform/instance_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/windows/support.h"

namespace {

namespace fs = std::filesystem;

// Hand-overs as the guard's thread delivers them.
class Received {
 public:
  platform::HandOverReceiver receiver() {
    return [this](platform::InstanceHandOver h) {
      std::lock_guard lock(mutex_);
      all_.push_back(std::move(h));
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, windows_test::kLongWait, [&] { return all_.size() >= count; });
  }
  std::vector<platform::InstanceHandOver> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::InstanceHandOver> all_;
};

TEST(InstanceObjectName, IdentifiersMapToDistinctNamesWithoutBackslash) {
  struct Row {
    const char* identifier;
    const char* name;
  } rows[] = {
      {"art.zentrova.pelm", "art.zentrova.pelm-single-instance"},
      {"a\\b c", "a_5Cb_20c-single-instance"},
      {"a_", "a_5F-single-instance"},
      {"a_5F", "a_5F5F-single-instance"},
      {"\xED\x95\x9C", "_ED_95_9C-single-instance"},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::instance_object_name(r.identifier), r.name) << r.identifier;
}

TEST(InstanceGuard, ALaterLaunchHandsOverItsArgumentsAndWorkingDirectory) {
  const std::string id = windows_test::unique_name("test.pelm.guard");
  Received received;
  auto first = platform::claim_single_instance(id, platform::this_launch(), received.receiver());
  ASSERT_TRUE(first.ok()) << first.error().code;
  ASSERT_TRUE(first->guard) << "nobody held the name";

  windows_test::TempFolder cwd;
  const std::string deep_link = "zentrova-pelm://notification?user=u-42&route=%2Fchat";
  auto later =
      windows_test::run_helper({"claim", id, "end", deep_link, "two words", "\xED\x95\x9C"},
                               windows_test::kLongWait, cwd.path());
  EXPECT_EQ(later.status, 0) << later.out;
  EXPECT_EQ(later.out, "handed-over\n");
  ASSERT_TRUE(received.wait_for(1));
  const auto h = received.all().at(0);
  // The program's path first, then every argument as it was given.
  const std::vector<std::string> want = {platform::path_to_utf8_lossy(windows_test::helper_path()),
                                         "claim",
                                         id,
                                         "end",
                                         deep_link,
                                         "two words",
                                         "\xED\x95\x9C"};
  EXPECT_EQ(h.arguments, want);
  EXPECT_EQ(fs::path(platform::path_from_utf8(h.working_directory)), cwd.path());
}

TEST(InstanceGuard, TheRunningInstanceMayBeAnotherProcessAndServesLaunchesInTurn) {
  const std::string id = windows_test::unique_name("test.pelm.guard");
  std::vector<std::string> argv = {platform::path_to_utf8_lossy(windows_test::helper_path()),
                                   "claim", id, "stay"};
  windows_test::Child running(argv);
  ASSERT_TRUE(running.wait_for_output("first\n")) << running.output();

  // Two launches at once: the pipe serves one at a time, the other waits its turn.
  windows_test::Run a, b;
  std::thread other([&] { b = windows_test::run_helper({"claim", id, "end", "b"}); });
  a = windows_test::run_helper({"claim", id, "end", "a"});
  other.join();
  EXPECT_EQ(a.out, "handed-over\n");
  EXPECT_EQ(b.out, "handed-over\n");
  ASSERT_TRUE(running.wait_for_output("[a]") && running.wait_for_output("[b]")) << running.output();

  // And this process, too, is only a later launch now.
  Received unused;
  auto mine = platform::claim_single_instance(id, {{"self", "x"}, "C:\\"}, unused.receiver());
  ASSERT_TRUE(mine.ok()) << mine.error().code;
  EXPECT_FALSE(mine->guard);
  EXPECT_TRUE(running.wait_for_output("received [self] [x] in [C:\\]")) << running.output();
}

TEST(InstanceGuard, DroppingTheGuardGivesTheNameUp) {
  const std::string id = windows_test::unique_name("test.pelm.guard");
  Received received;
  {
    auto first = platform::claim_single_instance(id, platform::this_launch(), received.receiver());
    ASSERT_TRUE(first.ok() && first->guard);
  }
  auto again = platform::claim_single_instance(id, platform::this_launch(), received.receiver());
  ASSERT_TRUE(again.ok()) << again.error().code;
  EXPECT_TRUE(again->guard) << "the name was free again";
  auto later = windows_test::run_helper({"claim", id, "end"});
  EXPECT_EQ(later.out, "handed-over\n");
  EXPECT_TRUE(received.wait_for(1));
}

// Another program of this user on the running instance's pipe: it connects and says nothing, or
// writes something that is no hand-over. Neither reaches the receiver, and neither keeps the next
// launch from being served.
TEST(InstanceGuard, SilentAndMalformedClientsAreDroppedAndTheNextLaunchIsServed) {
  const std::string id = windows_test::unique_name("test.pelm.guard");
  Received received;
  platform::InstanceGuardSettings settings;
  settings.receive_timeout = std::chrono::milliseconds(200);
  auto first = platform::claim_single_instance(id, platform::this_launch(), received.receiver(),
                                               settings);
  ASSERT_TRUE(first.ok() && first->guard);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring pipe = L"\\\\.\\pipe\\" +
                            platform::path_from_utf8(platform::instance_object_name(id)).native() +
                            L"-" + std::to_wstring(session);
  // Waits for a free instance of the pipe, as a client does, however long that takes.
  auto connect = [&] {
    const auto until = std::chrono::steady_clock::now() + windows_test::kLongWait;
    for (;;) {
      HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (h != INVALID_HANDLE_VALUE || left.count() <= 0) return h;
      // Between two clients the server may have no instance at all for a moment.
      if (!WaitNamedPipeW(pipe.c_str(), DWORD(left.count())) &&
          GetLastError() == ERROR_FILE_NOT_FOUND) {
        Sleep(1);
      }
    }
  };
  HANDLE junk = connect();
  ASSERT_NE(junk, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  const char text[] = "{\"arguments\": \"not a list\"}";
  ASSERT_TRUE(WriteFile(junk, text, sizeof text - 1, &written, nullptr));
  char ack = 0;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(junk, &ack, 1, &read, nullptr) && read == 1) << "no acknowledgement";
  CloseHandle(junk);

  HANDLE silent = connect();
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();
  auto later = windows_test::run_helper({"claim", id, "end", "after"});
  CloseHandle(silent);
  EXPECT_EQ(later.out, "handed-over\n");
  ASSERT_TRUE(received.wait_for(1));
  const auto all = received.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].arguments.back(), "after");
}

TEST(InstanceGuard, AClaimWhoseHolderNeverListensTimesOut) {
  const std::string id = windows_test::unique_name("test.pelm.guard");
  // The name is claimed, but no instance listens (one that is stuck while starting up).
  const std::wstring name =
      L"Local\\" + platform::path_from_utf8(platform::instance_object_name(id)).native();
  HANDLE squatter = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_TRUE(squatter);
  platform::InstanceGuardSettings settings;
  settings.hand_over_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto claim = platform::claim_single_instance(id, platform::this_launch(), {}, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(squatter);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().code, platform::Win32Error(ERROR_SEM_TIMEOUT));
  EXPECT_GE(took, std::chrono::milliseconds(250)) << "the tick count moves in steps of ~16 ms";
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
