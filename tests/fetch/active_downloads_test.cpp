/*
 * Tests the download registry and its cancellation plumbing: id and token-character checks,
 * cancels remembered for ids not yet registered, refusal of duplicates, guards that free an id
 * when they drop, cancelling by id, by owner or all at once with partial-file deletion, and
 * coroutines waiting on a control's cancellation. Each registry is built over
 * platform::MemoryFiles, so file deletions can be seeded, counted and made to fail. Results are
 * read back through the control each registration returns and through is_active and
 * pending_cancels. The waiting tests run wait_cancelled on an io_context and check that the
 * control's waiter list is empty whether the wait completed or was abandoned.
 */
#include "src/fetch/active_downloads.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "src/fetch/ids.h"
#include "platform/memory/files_memory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using fetch::ActiveDownloads;

// Returns the registration, whose guard keeps the id's entry and whose control carries the
// cancellation; a refusal is reported as a non-fatal failure with the id.
ActiveDownloads::Registered must_register(ActiveDownloads& active, std::string_view id,
                                          std::string_view owner = "main") {
  auto r = active.register_download(id, owner);
  if (!r) ADD_FAILURE() << "registration of " << id << " refused";
  return std::move(r).value();
}

// has_invalid_id_char guards the download tokens and the toast command's user ids alike.
TEST(DownloadIds, ValidIdsAndTokenCharacters) {
  // One input with its expected answers: the empty string is no valid id yet holds no invalid
  // character, and "a_b" shows the two checks differ, since "_" passes the token check but not the
  // id check.
  struct Row {
    std::string text;
    bool valid_id;
    bool invalid_token_char;
  } rows[] = {
      {"", false, false},
      {"a", true, false},
      {"Ab-9", true, false},
      {std::string(64, 'x'), true, false},
      {std::string(65, 'x'), false, false},
      {"a_b", false, false},  // "_" is a token character but not an id character
      {"azAZ09-_", false, false},
      {"a.b", false, true},
      {"a~b", false, true},
      {"a b", false, true},
      {"a/b", false, true},
      {std::string("a\0", 2), false, true},
      {"\xC3\xA9", false, true},  // é: any non-ASCII byte
      {"\x80", false, true},       // a lone continuation byte
  };
  // The text is bracketed in the failure message so an empty or whitespace id stays visible.
  for (const auto& r : rows) {
    EXPECT_EQ(fetch::is_valid_download_id(r.text), r.valid_id) << "[" << r.text << "]";
    EXPECT_EQ(fetch::has_invalid_id_char(r.text), r.invalid_token_char) << "[" << r.text << "]";
  }
}

// A cancel for an unregistered id is stored once however often it comes, and the next registration
// of that id consumes it.
TEST(ActiveDownloads, PendingCancelIsConsumedOnceAndNotDuplicated) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  EXPECT_TRUE(active.cancel_download("early").ok());
  EXPECT_TRUE(active.cancel_download("early").ok());
  EXPECT_EQ(active.pending_cancels(), std::vector<std::string>{"early"});

  // The refusal clears the pending cancel and leaves no active entry behind.
  auto refused = active.register_download("early", "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ActiveDownloads::Refusal::kAlreadyCancelled);
  EXPECT_TRUE(active.pending_cancels().empty());
  EXPECT_FALSE(active.is_active("early"));

  // The third call with the id downloads normally.
  auto again = must_register(active, "early");
  EXPECT_FALSE(again.control->cancelled());
}

// Of 65 cancels only MAX_PENDING_CANCELS survive, the oldest dropped first: "id0" goes, "id1" to
// "id64" stay in arrival order.
TEST(ActiveDownloads, PendingCancelsKeepTheNewest64) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(active.cancel_download("id" + std::to_string(i)).ok());
  auto pending = active.pending_cancels();
  ASSERT_EQ(pending.size(), fetch::MAX_PENDING_CANCELS);
  EXPECT_EQ(pending.front(), "id1");
  EXPECT_EQ(pending.back(), "id64");

  // "id0" was pushed out of the pending list, so its registration is accepted.
  EXPECT_TRUE(active.register_download("id0", "main").ok());  // forgotten: runs normally
  auto second = active.register_download("id1", "main");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ActiveDownloads::Refusal::kAlreadyCancelled);
}

// Ids that are too long, contain "_", contain non-ASCII bytes or are empty are refused with
// "UNSUPPORTED", and none of them is kept as pending.
TEST(ActiveDownloads, InvalidIdsAreRefusedWithoutChangingState) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  for (std::string id : {std::string(65, 'a'), std::string("with_underscore"),
                         std::string("caf\xC3\xA9"), std::string()}) {
    auto r = active.cancel_download(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "UNSUPPORTED") << id;
  }
  EXPECT_TRUE(active.pending_cancels().empty());
}

TEST(ActiveDownloads, DuplicateRegistrationLeavesTheRunningDownloadAlone) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  auto first = must_register(active, "dup");
  {
    // Another owner does not change the outcome: the second registration is refused as already
    // active.
    auto second = active.register_download("dup", "other");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ActiveDownloads::Refusal::kAlreadyActive);
  }
  EXPECT_TRUE(active.is_active("dup"));
  EXPECT_FALSE(first.control->cancelled());

  // The entry is still the first download's: cancelling by id reaches its control.
  EXPECT_TRUE(active.cancel_download("dup").ok());
  // An id with a running entry is cancelled through its control and is not added to the pending
  // list.
  EXPECT_TRUE(first.control->cancelled());
  EXPECT_TRUE(active.pending_cancels().empty());
}

TEST(ActiveDownloads, GuardRemovesByKeySoTheIdIsFreeAtOnce) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  // Only the control leaves the lambda; the registration, and with it the guard, is destroyed at
  // the closing brace.
  auto control = [&] {
    auto r = must_register(active, "reuse");
    return r.control;  // the guard drops here; the control lives on
  }();
  EXPECT_FALSE(active.is_active("reuse"));
  auto next = must_register(active, "reuse");
  // A new registration of a freed id gets a fresh control, not the old one.
  EXPECT_NE(next.control, control);

  // A moved-from guard removes nothing; the moved-to one still does.
  {
    // The move hands removal to the inner guard, which removes the entry when this scope closes.
    fetch::ActiveDownloadGuard moved = std::move(next.guard);
    EXPECT_TRUE(active.is_active("reuse"));
  }
  EXPECT_FALSE(active.is_active("reuse"));
}

// Owners must match exactly: cancelling "main" leaves "mainx" alone.
TEST(ActiveDownloads, CancelDownloadsOfTouchesOnlyItsOwner) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  auto a1 = must_register(active, "a1", "main");
  auto a2 = must_register(active, "a2", "main");
  auto b = must_register(active, "b", "mainx");
  active.cancel_downloads_of("main");
  EXPECT_TRUE(a1.control->cancelled());
  EXPECT_TRUE(a2.control->cancelled());
  EXPECT_FALSE(b.control->cancelled());
  // Entries stay until their guards drop; the pending list is untouched.
  EXPECT_TRUE(active.is_active("a1"));
  // Cancelling by owner works on live entries only and never records pending cancels.
  EXPECT_TRUE(active.pending_cancels().empty());
}

// Three controls: one whose temp file exists, one whose temp file is missing, and one with no temp
// path.
TEST(ActiveDownloads, CancelAllDeletesPartialFilesAndIgnoresFailures) {
  platform::MemoryFiles files;
  const std::filesystem::path dir = "/dl";
  const auto partial = dir / "a.pdf.pelmdownload";
  files.add_file(partial, "half");
  ActiveDownloads active(files);
  auto with_file = must_register(active, "f");
  auto missing_file = must_register(active, "g");
  auto no_file = must_register(active, "h");
  fetch::set_shared_temp_path(*with_file.control, partial);
  fetch::set_shared_temp_path(*missing_file.control, dir / "gone.pelmdownload");

  active.cancel_all_downloads();
  EXPECT_FALSE(files.exists(partial));
  // One delete attempt per control that had a path, two in all; the missing file's failed delete
  // does not stop the rest.
  EXPECT_EQ(files.calls(platform::MemoryFiles::Op::kDeleteFile), 2);
  for (auto* r : {&with_file, &missing_file, &no_file}) {
    EXPECT_TRUE(r->control->cancelled());
    // Each control's temp path has been taken, so nothing is left for a later cleanup to delete
    // again.
    EXPECT_FALSE(fetch::take_shared_temp_path(*r->control).has_value());
  }
}

TEST(PartialDownloadFile, DeletesUnlessKeptAndClearsThePath) {
  platform::MemoryFiles files;
  auto control = std::make_shared<fetch::DownloadControl>();
  const std::filesystem::path dropped = "/dl/x.pelmdownload";
  const std::filesystem::path kept = "/dl/y.pelmdownload";
  files.add_file(dropped, "x");
  files.add_file(kept, "y");
  {
    fetch::set_shared_temp_path(*control, dropped);
    // Destroying the file object without keep() deletes the file and clears the control's shared
    // path.
    fetch::PartialDownloadFile file(files, dropped, control);
  }
  EXPECT_FALSE(files.exists(dropped));
  EXPECT_FALSE(fetch::take_shared_temp_path(*control).has_value());
  {
    fetch::set_shared_temp_path(*control, kept);
    fetch::PartialDownloadFile file(files, kept, control);
    file.keep();
  }
  EXPECT_TRUE(files.exists(kept));
  EXPECT_FALSE(fetch::take_shared_temp_path(*control).has_value());
  {
    // A file that cannot be deleted is left behind without a word.
    files.fail(platform::MemoryFiles::Op::kDeleteFile, platform::kErrorAccessDenied);
    // The delete is set to fail with access denied; the destructor must swallow that and leave the
    // file.
    fetch::PartialDownloadFile file(files, kept, control);
  }
  EXPECT_TRUE(files.exists(kept));
}

// A control cancelled before the wait begins lets wait_cancelled finish at once, without ever
// registering a waiter.
TEST(WaitCancelled, CompletesAtOnceWhenAlreadyCancelled) {
  asio::io_context io;
  fetch::DownloadControl control;
  fetch::cancel(control);
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await fetch::wait_cancelled(control);
    done = true;
  }, asio::detached);
  io.run_for(20s);  // returns as soon as the coroutine ends; the bound is for one that never does
  EXPECT_TRUE(done);
  EXPECT_EQ(control.waiters().size(), 0u);
}

TEST(WaitCancelled, WokenFromAnotherThreadAndAdvancesTheGeneration) {
  asio::io_context io;
  fetch::DownloadControl control;
  std::atomic<bool> done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await fetch::wait_cancelled(control);
    done = true;
  }, asio::detached);
  // The io_context runs on another thread; the main thread sleeps until the coroutine shows up as
  // a waiter, so the cancel below must wake it rather than find it already done.
  std::thread runner([&] { io.run_for(20s); });
  while (control.waiters().size() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done);
  fetch::cancel(control);
  fetch::cancel(control);  // the second cancel wakes nobody
  runner.join();
  EXPECT_TRUE(done);
  // Two cancels advanced the generation only once, from 0 to 1: a repeated cancel wakes nobody.
  EXPECT_EQ(control.waiters().generation(), 1u);
  EXPECT_EQ(control.waiters().size(), 0u);
}

TEST(WaitCancelled, AbandonedByARaceLeavesTheList) {
  asio::io_context io;
  fetch::DownloadControl control;
  std::optional<std::size_t> winner;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 20ms);
    // The 20 ms timer wins the race, index 1; the losing wait must take itself off the control's
    // waiter list.
    auto r = co_await (fetch::wait_cancelled(control) || timer.async_wait(asio::use_awaitable));
    winner = r.index();
  }, asio::detached);
  io.run_for(20s);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  EXPECT_FALSE(control.cancelled());
  EXPECT_EQ(control.waiters().size(), 0u);
}

// Many threads register, cancel (by id, by owner, while pending) and drop guards at once, with a
// waiter on every registered download, some of them abandoned by a race. Every waiter whose
// download was cancelled must complete: a lost wake-up leaves one asleep for good.
TEST(ActiveDownloadsStress, NoLostWakeUps) {
  platform::MemoryFiles files;
  ActiveDownloads active(files);
  asio::io_context io;
  // Keeps the four runners in io.run while no work is queued, until reset below.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });

  std::mutex controls_mutex;
  std::vector<std::shared_ptr<fetch::DownloadControl>> controls;
  std::atomic<int> spawned = 0, finished = 0;

  // 8 threads of 400 rounds draw ids from only 24 values, so threads often collide on the same id.
  constexpr int kThreads = 8, kRounds = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      const std::string owner = t % 2 ? "odd" : "even";
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "d" + std::to_string(rng() % 24);
        // A quarter of rounds cancel by id, a quarter cancel by owner, and the other half try to
        // register.
        switch (rng() % 4) {
          case 0:
            (void)active.cancel_download(id);
            continue;
          case 1:
            active.cancel_downloads_of(owner);
            continue;
          default:
            break;
        }
        auto r = active.register_download(id, owner);
        // A refusal, whether already active or cancelled while pending, spawns no waiter.
        if (!r) continue;
        auto control = r->control;
        {
          std::lock_guard lock(controls_mutex);
          controls.push_back(control);
        }
        // About one waiter in four races a 1 ms timer and may leave before any cancel arrives.
        const bool abandon = rng() % 4 == 0;
        ++spawned;
        // Each waiter gets its own strand, so waiters run in parallel on the four runners.
        asio::co_spawn(asio::make_strand(io), [control, abandon, &finished]() -> asio::awaitable<void> {
          if (abandon) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await (fetch::wait_cancelled(*control) || timer.async_wait(asio::use_awaitable));
          } else {
            co_await fetch::wait_cancelled(*control);
          }
          ++finished;
        }, asio::detached);
        // Half the time the download is cancelled by id while its guard still holds the entry.
        if (rng() % 2) (void)active.cancel_download(id);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
        // the guard drops here, freeing the id
      }
    });
  }
  for (auto& w : workers) w.join();

  // Whatever was never cancelled is cancelled now, once; an already-cancelled control is not
  // woken again, so a waiter that missed its wake stays asleep and the count below falls short.
  for (auto& c : controls) fetch::cancel(*c);
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only for a lost wake-up
  while (finished < spawned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(finished.load(), spawned.load());
  for (auto& c : controls) EXPECT_EQ(c->waiters().size(), 0u);
  // Ensures the random mix registered enough downloads for the wake-up check to mean something.
  EXPECT_GT(spawned.load(), 100);

  // Releasing the guard and stopping the context lets every runner leave io.run so the joins end.
  work.reset();
  io.stop();
  for (auto& r : runners) r.join();
}

}  // namespace
