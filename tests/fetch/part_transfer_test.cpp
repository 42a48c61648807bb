#include "src/fetch/part_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/memory/files_memory.h"
#include "src/fetch/blocking.h"
#include "tests/fetch/hook_files.h"
#include "tests/fetch/part_harness.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fetch::DownloadErrorKind;
using platform::MemoryFiles;
using test::chunk;
using test::end_of_body;
using test::failure;
using test::received;

const std::filesystem::path kPartial = "/dl/a.pdf.pelmdownload";

// The error of a failed outcome; nothing for a success.
template <class R>
std::optional<DownloadErrorKind> error_of(const R& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

class PartLoop : public ::testing::Test {
 protected:
  void SetUp() override { files.add_file(kPartial); }

  // Writes through `work` (the fixture's files and pool unless given).
  fetch::PartWriter writer_at(std::uint64_t offset, std::optional<fetch::FileWork> work = {}) {
    auto handle = files.open_existing_for_write(kPartial);
    EXPECT_TRUE(handle.ok());
    EXPECT_TRUE(files.set_position(*handle, offset).ok());
    if (!work)
      work = fetch::FileWork{.files = &files, .blocking = runner.blocking(), .on_pool = on_pool};
    return fetch::new_part_writer(std::move(*work), std::move(handle).value());
  }

  // Runs one part loop over `steps` and then writes the writer's buffer out, so that the file
  // shows exactly what the loop handed to the writer.
  fetch::PartOutcome run_part(std::vector<test::BodyStep> steps, std::uint64_t expected,
                              fetch::PartSettings settings = {}) {
    test::ScriptedBody body(std::move(steps));
    auto writer = writer_at(0);
    fetch::PartProgress progress(1, channel.channel());
    auto outcome = runner.run([&]() -> asio::awaitable<fetch::PartOutcome> {
      auto r = co_await fetch::receive_part(body, writer, control, progress, expected, 0, settings);
      (void)co_await writer.flush();
      co_return r;
    }());
    body_calls = body.calls;
    body_abandoned = body.abandoned;
    return outcome;
  }

  std::string file() { return files.contents(kPartial).value_or("<missing>"); }

  MemoryFiles files;
  test::Runner runner;
  test::RecordingChannel channel;
  fetch::DownloadControl control;
  std::shared_ptr<bool> on_pool;  // shared by writer_at's writers when set
  int body_calls = 0;
  int body_abandoned = 0;
};

TEST_F(PartLoop, EmptyPartSendsOneFinalMessage) {
  auto outcome = run_part({end_of_body()}, 0);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(channel.taken(), std::vector<std::string>{received(0)});
}

TEST_F(PartLoop, AlreadyCancelledEndsAtTheFirstWaitWithoutWriting) {
  fetch::cancel(control);
  auto outcome = run_part({chunk("abc"), end_of_body()}, 3);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(file(), "");
  EXPECT_TRUE(channel.taken().empty());
}

TEST_F(PartLoop, CancelReadyTogetherWithAChunkWins) {
  auto step = chunk("abc");
  step.before = [this] { fetch::cancel(control); };  // flag set as the chunk becomes ready
  auto outcome = run_part({chunk("xy"), step, end_of_body()}, 5);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(file(), "xy");
}

TEST_F(PartLoop, CancelFromAnotherThreadIsSeenWithinOneWait) {
  // The body stalls for far longer than the test may take (the runner gives up first); once the
  // loop waits for it, a pool thread cancels, and only the cancellation can end the wait.
  auto stall = chunk("never", std::chrono::hours(1));
  stall.waiting = [this] { asio::post(runner.blocking(), [this] { fetch::cancel(control); }); };
  auto outcome = run_part({chunk("ab"), stall}, 7);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(body_abandoned, 1);  // the wait was cut short, not waited out
  EXPECT_EQ(file(), "ab");
}

TEST_F(PartLoop, LengthRules) {
  struct Row {
    const char* name;
    std::vector<test::BodyStep> steps;
    std::uint64_t expected;
    std::optional<DownloadErrorKind> error;  // none: success
    std::string written;
    std::vector<std::string> messages;
  };
  const std::vector<Row> rows = {
      {"exact", {chunk("12345"), chunk("67890"), end_of_body()}, 10, std::nullopt, "1234567890",
       {received(10)}},
      {"one byte over: the crossing chunk is not written",
       {chunk("12345"), chunk("678901"), end_of_body()}, 10, DownloadErrorKind::SizeMismatch,
       "12345", {}},
      {"one byte short: no final message",
       {chunk("12345"), chunk("6789"), end_of_body()}, 10, DownloadErrorKind::Interrupted,
       "123456789", {}},
      {"source fails", {chunk("123"), failure()}, 10, DownloadErrorKind::Interrupted, "123", {}},
      {"more than expected in the first chunk", {chunk("12")}, 1, DownloadErrorKind::SizeMismatch,
       "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    files.add_file(kPartial);  // empty again
    channel.messages.clear();
    auto outcome = run_part(row.steps, row.expected);
    if (row.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *row.error);
    } else {
      EXPECT_TRUE(outcome.ok());
    }
    EXPECT_EQ(file(), row.written);
    EXPECT_EQ(channel.taken(), row.messages);
  }
}

TEST_F(PartLoop, ShortPartSendsExactlyOneMessageAtItsEnd) {
  // Far shorter than one interval however busy the machine: no report is due before the end.
  auto outcome = run_part({chunk("ab"), chunk("cd"), chunk("ef"), end_of_body()}, 6,
                          {.progress_interval = 10s});
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(channel.taken(), std::vector<std::string>{received(6)});
}

TEST_F(PartLoop, ProgressIsThrottledPerPart) {
  // One byte a chunk, so a report's count names the chunk it followed.
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = 40ms;
  std::vector<Clock::time_point> delivered(12);
  std::vector<test::BodyStep> steps;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    steps.push_back(chunk("x", 10ms));
    steps.back().before = [&delivered, i] { delivered[i] = Clock::now(); };
  }
  steps.push_back(end_of_body());
  const auto start = Clock::now();
  auto outcome = run_part(steps, 12, {.progress_interval = kInterval});
  EXPECT_TRUE(outcome.ok());
  auto messages = channel.taken();
  // The last chunk comes at least 120 ms after the loop began, so at least one report was due.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), received(12));
  // A throttled report is decided after its chunk was delivered and before it is recorded, so
  // the interval the loop measured between two reports is at most the time from the chunk
  // before the earlier one to the recording of the later one. However slow the machine, that
  // is never less than the interval; without the throttle it is one chunk's 10 ms.
  auto previous = start;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    EXPECT_GE(channel.times[i] - previous, kInterval);
    const std::size_t count = std::stoull(messages[i].substr(12));
    ASSERT_GE(count, 1u);
    previous = delivered[count - 1];
  }
}

TEST_F(PartLoop, RefusingChannelCancelsAtTheFirstReport) {
  channel.accept = false;
  std::vector<test::BodyStep> steps;
  for (int i = 0; i < 20; ++i) steps.push_back(chunk("x", 10ms));
  steps.push_back(end_of_body());
  auto outcome = run_part(steps, 20, {.progress_interval = 30ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(channel.taken().size(), 1u);
  EXPECT_LT(body_calls, 20);

  // A part that ends before the first interval is refused at its final report.
  channel.messages.clear();
  files.add_file(kPartial);
  outcome = run_part({chunk("abc"), end_of_body()}, 3);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(channel.taken().size(), 1u);
}

TEST_F(PartLoop, WriteFailureIsSaveFailed) {
  // A chunk as large as the buffer goes to the file at once and fails there. Smaller chunks
  // fill half the buffer, which goes to the file once it is full and fails there; on the pool
  // that write runs behind the loop, and the next full half, which waits for it, fails.
  std::vector<test::BodyStep> small;
  for (int i = 0; i < 12; ++i) small.push_back(chunk(std::string(100 * 1024, 'z')));
  small.push_back(end_of_body());
  const struct Row {
    const char* name;
    std::vector<test::BodyStep> steps;
  } rows[] = {
      {"one chunk the size of the buffer", {chunk(std::string(fetch::PART_BUFFER_SIZE, 'z')), end_of_body()}},
      {"chunks of a tenth of the buffer", small},
  };
  for (const bool pool : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (pool ? ", the writer on the pool from the start" : ""));
      files.add_file(kPartial);
      files.fail(MemoryFiles::Op::kWrite, platform::kErrorDiskFull);
      on_pool = std::make_shared<bool>(pool);
      std::uint64_t total = 0;
      for (const auto& step : row.steps) total += step.bytes.size();
      EXPECT_EQ(error_of(run_part(row.steps, total)), DownloadErrorKind::SaveFailed);
    }
  }
}

// Once a file's writers are on the blocking pool, a write there that fails still fails the
// download: at the next write of that writer, which waits for it, or at the latest when the file
// is flushed. With two writers the file would otherwise come out at its full length with a hole.
TEST_F(PartLoop, AFailedWriteOnTheBlockingPoolIsSaveFailed) {
  constexpr std::size_t kHalf = fetch::PART_BUFFER_SIZE / 2;
  const struct Row {
    const char* name;
    std::vector<std::string> parts;  // one writer each, one after the other in the file
    bool start_on_pool;
    char slow;   // the first write of bytes of this letter is slow, moving the writers to the pool
    char fails;  // the first write of bytes of this letter fails
    bool loops_fail;  // the failure is seen by the part loop; else only by the flush
  } rows[] = {
      {"two writers on the pool, the first one's last write-behind fails",
       {std::string(kHalf, 'a'), std::string(kHalf + 100'000, 'b')},
       true,
       0,
       'a',
       false},
      {"one writer moved to the pool by a slow write, then a write-behind fails",
       {std::string(kHalf, 'a') + std::string(kHalf, 'b') + std::string(kHalf + 100'000, 'c')},
       false,
       'a',
       'b',
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    files.add_file(kPartial);
    test::HookFiles hook(files);
    std::atomic<bool> slowed = false, failed = false;
    hook.write_error = [&](std::string_view bytes) -> std::optional<platform::SysError> {
      if (bytes.front() == row.slow && !slowed.exchange(true)) {
        std::this_thread::sleep_for(2 * fetch::SLOW_WRITE);
      }
      if (bytes.front() == row.fails && !failed.exchange(true)) {
        return platform::SysError{platform::kErrorDiskFull};
      }
      return std::nullopt;
    };
    // The parts share one pool strand and one move, as a download's do.
    const fetch::FileWork work{.files = &hook,
                               .blocking = asio::make_strand(runner.blocking()),
                               .on_pool = std::make_shared<bool>(row.start_on_pool)};
    std::vector<std::unique_ptr<test::ScriptedBody>> bodies;
    std::vector<fetch::PartWriter> writers;
    std::uint64_t size = 0;
    for (const auto& part : row.parts) {
      std::vector<test::BodyStep> steps;
      for (std::size_t at = 0; at < part.size(); at += 100'000)
        steps.push_back(chunk(part.substr(at, 100'000)));
      steps.push_back(end_of_body());
      bodies.push_back(std::make_unique<test::ScriptedBody>(std::move(steps)));
      writers.push_back(writer_at(size, work));
      size += part.size();
    }
    fetch::PartProgress progress(row.parts.size(), channel.channel());
    using Ended = std::pair<fetch::PartOutcome, base::Result<void, DownloadErrorKind>>;
    auto [loops, saved] = runner.run([&]() -> asio::awaitable<Ended> {
      auto ex = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<fetch::PartOutcome>>(),
                                         asio::deferred));
      std::vector<Op> ops;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        ops.push_back(asio::co_spawn(
            ex,
            fetch::receive_part(*bodies[i], writers[i], control, progress, row.parts[i].size(), i),
            asio::deferred));
      }
      auto [order, errors, outcomes] =
          co_await asio::experimental::make_parallel_group(std::move(ops))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      fetch::PartOutcome loops{};
      for (const auto& o : outcomes) {
        if (!o) loops = o;
      }
      // As a download does: the file is flushed and checked only after every part succeeded.
      if (!loops) co_return Ended{loops, base::unexpected(loops.error())};
      auto saved = co_await fetch::flush_download_file(writers, size);
      co_return Ended{loops, saved};
    }());
    EXPECT_TRUE(failed);
    EXPECT_EQ(error_of(loops),
              row.loops_fail ? std::optional(DownloadErrorKind::SaveFailed) : std::nullopt);
    EXPECT_EQ(error_of(saved), DownloadErrorKind::SaveFailed);
  }
}

// A cancel that lands while a chunk is being written, on the download's thread or on the pool
// (where the loop waits for the write meanwhile): the write and the due report complete, then
// the next wait yields Cancelled.
TEST_F(PartLoop, CancelDuringAWriteLetsTheWriteAndItsReportFinish) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "on the pool" : "on the download's thread");
    files.add_file(kPartial);
    fetch::DownloadControl cancelled;
    test::RecordingChannel reports;
    test::HookFiles cancelling(files);
    cancelling.before_write = [&cancelled] { fetch::cancel(cancelled); };
    auto writer = writer_at(0, fetch::FileWork{.files = &cancelling,
                                               .blocking = runner.blocking(),
                                               .on_pool = std::make_shared<bool>(pool)});
    const std::string big(fetch::PART_BUFFER_SIZE, 'b');
    test::ScriptedBody body({chunk(big), chunk("tail"), end_of_body()});
    fetch::PartProgress progress(1, reports.channel());
    auto outcome = runner.run([&]() -> asio::awaitable<fetch::PartOutcome> {
      co_return co_await fetch::receive_part(body, writer, cancelled, progress, big.size() + 4, 0,
                                             {.progress_interval = 0ms});
    }());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
    EXPECT_EQ(file(), big);
    EXPECT_EQ(reports.taken(), std::vector<std::string>{received(big.size())});
  }
}

// Halves are written on the download's own thread while each write takes no longer than the
// writer's limit (whatever the default limit is); after one that took longer, the later ones go
// to the blocking pool, and the file still takes every byte in order. The slow write sleeps past
// the limit, and the quick ones are quick only next to a limit no write on a busy machine reaches.
TEST_F(PartLoop, WritesMoveToTheBlockingPoolAfterASlowOne) {
  const struct Row {
    const char* name;
    std::chrono::steady_clock::duration limit;
    std::size_t here;  // how many of the writes are made on the download's thread
  } rows[] = {
      {"the first write slower than the default limit, all under this writer's",
       std::chrono::hours(1), 6},
      {"the first write over the limit", fetch::SLOW_WRITE, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    files.add_file(kPartial);
    test::HookFiles timed(files);
    std::mutex m;
    std::vector<std::thread::id> write_threads;
    timed.before_write = [&] {
      std::lock_guard lock(m);
      write_threads.push_back(std::this_thread::get_id());
      if (write_threads.size() == 1) std::this_thread::sleep_for(2 * fetch::SLOW_WRITE);
    };
    auto writer = writer_at(0, fetch::FileWork{.files = &timed,
                                               .blocking = runner.blocking(),
                                               .slow_write = row.limit,
                                               .on_pool = nullptr});
    std::vector<test::BodyStep> steps;
    std::string expected;
    for (char c : std::string("abcde")) {
      steps.push_back(chunk(std::string(fetch::PART_BUFFER_SIZE / 2, c)));
      expected += steps.back().bytes;
    }
    steps.push_back(chunk("tail"));
    steps.push_back(end_of_body());
    expected += "tail";
    test::ScriptedBody body(std::move(steps));
    fetch::PartProgress progress(1, channel.channel());
    auto outcome = runner.run([&]() -> asio::awaitable<fetch::PartOutcome> {
      auto r = co_await fetch::receive_part(body, writer, control, progress, expected.size(), 0);
      auto flushed = co_await writer.flush();
      if (!flushed) co_return base::unexpected(DownloadErrorKind::SaveFailed);
      co_return r;
    }());
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(file(), expected);
    // Five halves and the tail: the first `here` written here, the slow one included, the rest
    // on the pool.
    const auto here = std::this_thread::get_id();
    ASSERT_EQ(write_threads.size(), 6u);
    for (std::size_t i = 0; i < write_threads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(write_threads[i] == here, i < row.here);
    }
  }
}

TEST_F(PartLoop, TwoPartsReportSumsThatNeverDecrease) {
  test::ScriptedBody first({chunk(std::string(100, 'a'), 5ms), chunk(std::string(200, 'a'), 5ms),
                            end_of_body(5ms)});
  test::ScriptedBody second({chunk(std::string(250, 'b'), 7ms), chunk(std::string(250, 'b'), 7ms),
                             end_of_body(7ms)});
  auto w0 = writer_at(0);
  auto w1 = writer_at(300);
  fetch::PartProgress progress(2, channel.channel());
  using asio::experimental::awaitable_operators::operator&&;
  auto [a, b] = runner.run([&]() -> asio::awaitable<std::tuple<fetch::PartOutcome, fetch::PartOutcome>> {
    co_return co_await (fetch::receive_part(first, w0, control, progress, 300, 0, {.progress_interval = 0ms}) &&
                        fetch::receive_part(second, w1, control, progress, 500, 1, {.progress_interval = 0ms}));
  }());
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(b.ok());
  auto messages = channel.taken();
  ASSERT_FALSE(messages.empty());
  std::uint64_t last = 0;
  for (const auto& m : messages) {
    const std::uint64_t n = std::stoull(m.substr(12, m.size() - 13));
    EXPECT_GE(n, last) << m;
    last = n;
  }
  EXPECT_EQ(messages.back(), received(800));
}

TEST_F(PartLoop, Http3StreamIsDroppedWhenTheLoopEnds) {
  bool dropped = false;
  auto stream = std::make_unique<test::ScriptedBody>(
      std::vector<test::BodyStep>{chunk("abc"), end_of_body()}, &dropped);
  auto writer = writer_at(0);
  fetch::PartProgress progress(1, channel.channel());
  auto outcome = runner.run([&]() -> asio::awaitable<fetch::PartOutcome> {
    auto r = co_await fetch::receive_part_h3(std::move(stream), writer, control, progress, 3, 0);
    EXPECT_TRUE(dropped);
    co_return r;
  }());
  EXPECT_TRUE(outcome.ok());
}

TEST(Progress, MessageFormatAndSlots) {
  test::RecordingChannel channel;
  EXPECT_TRUE(fetch::send_progress(channel.channel(), 18446744073709551615ull));
  fetch::PartProgress progress(2, channel.channel());
  EXPECT_TRUE(progress.report_progress(1, 500));
  EXPECT_TRUE(progress.report_progress(0, 300));
  EXPECT_EQ(channel.taken(), (std::vector<std::string>{"{\"received\":18446744073709551615}",
                                                       received(500), received(800)}));
}

class FlushFile : public PartLoop {
 protected:
  // Two writers: "aaaa" at 0 and "bbbb" at 4, still in their buffers.
  std::vector<fetch::PartWriter> two_buffered_writers() {
    std::vector<fetch::PartWriter> writers;
    writers.push_back(writer_at(0));
    writers.push_back(writer_at(4));
    runner.run([&]() -> asio::awaitable<bool> {
      EXPECT_TRUE((co_await writers[0].write("aaaa")).ok());
      EXPECT_TRUE((co_await writers[1].write("bbbb")).ok());
      co_return true;
    }());
    EXPECT_EQ(files.calls(MemoryFiles::Op::kWrite), 0);
    return writers;
  }
  base::Result<void, DownloadErrorKind> flush(std::vector<fetch::PartWriter>& writers,
                                              std::uint64_t size) {
    return runner.run(fetch::flush_download_file(writers, size));
  }
};

TEST_F(FlushFile, WritesSyncsAndChecksTheLength) {
  auto writers = two_buffered_writers();
  EXPECT_TRUE(flush(writers, 8).ok());
  EXPECT_EQ(file(), "aaaabbbb");
  EXPECT_EQ(files.calls(MemoryFiles::Op::kFlush), 2);
}

TEST_F(FlushFile, LengthOnDiskDifferentFromTheSizeIsSaveFailed) {
  auto writers = two_buffered_writers();
  auto r = flush(writers, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadErrorKind::SaveFailed);
}

TEST_F(FlushFile, AFailingFirstFlushDoesNotStopTheOthers) {
  auto writers = two_buffered_writers();
  files.fail(MemoryFiles::Op::kWrite, platform::kErrorDiskFull, 1);
  auto r = flush(writers, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadErrorKind::SaveFailed);
  EXPECT_EQ(file().substr(4), "bbbb");                   // the second writer was flushed
  EXPECT_EQ(files.calls(MemoryFiles::Op::kFlush), 1);   // and synced; the failed one was not
}

TEST_F(FlushFile, SyncFailureAndNoWritersAreSaveFailed) {
  auto writers = two_buffered_writers();
  files.fail(MemoryFiles::Op::kFlush, platform::kErrorAccessDenied, 1);
  EXPECT_FALSE(flush(writers, 8));
  EXPECT_EQ(files.calls(MemoryFiles::Op::kFlush), 2);  // the second writer is still synced

  std::vector<fetch::PartWriter> none;
  EXPECT_FALSE(flush(none, 0));
}

TEST(RunBlocking, ThrowingOrLostJobsYieldNothing) {
  test::Runner runner;
  auto threw = runner.run([&]() -> asio::awaitable<bool> {
    auto r = co_await fetch::run_blocking(runner.blocking(), []() -> int { throw std::runtime_error("x"); });
    co_return r.has_value();
  }());
  EXPECT_FALSE(threw);

  std::optional<asio::thread_pool> pool(std::in_place, 1);
  pool->stop();
  auto lost = runner.run([&]() -> asio::awaitable<bool> {
    auto ex = pool->get_executor();
    asio::post(runner.strand(), [&] { pool.reset(); });  // the pool goes away with the job queued
    auto r = co_await fetch::run_blocking(ex, [] { return 1; });
    co_return r.has_value();
  }());
  EXPECT_FALSE(lost);
}

}  // namespace
