#include "src/fetch/part_transfer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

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

class PartLoop : public ::testing::Test {
 protected:
  void SetUp() override { files.add_file(kPartial); }

  fetch::PartWriter writer_at(std::uint64_t offset) {
    auto handle = files.open_existing_for_write(kPartial);
    EXPECT_TRUE(handle.ok());
    EXPECT_TRUE(files.set_position(*handle, offset).ok());
    return fetch::new_part_writer({&files, runner.blocking()}, std::move(handle).value());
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
    return outcome;
  }

  std::string file() { return files.contents(kPartial).value_or("<missing>"); }

  MemoryFiles files;
  test::Runner runner;
  test::RecordingChannel channel;
  fetch::DownloadControl control;
  int body_calls = 0;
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
  // The body stalls for far longer than the test may take; only the cancellation can end it.
  std::thread canceller([this] {
    std::this_thread::sleep_for(30ms);
    fetch::cancel(control);
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_part({chunk("ab"), chunk("never", 60s)}, 7);
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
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
  auto outcome = run_part({chunk("ab", 5ms), chunk("cd", 5ms), chunk("ef", 5ms), end_of_body()}, 6);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(channel.taken(), std::vector<std::string>{received(6)});
}

TEST_F(PartLoop, ProgressIsThrottledPerPart) {
  std::vector<test::BodyStep> steps;
  for (int i = 0; i < 12; ++i) steps.push_back(chunk("x", 10ms));
  steps.push_back(end_of_body());
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_part(steps, 12, {.progress_interval = 40ms});
  EXPECT_TRUE(outcome.ok());
  auto messages = channel.taken();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_LE(messages.size(), 5u);  // about 120 ms of data at one report per 40 ms, plus the last
  EXPECT_EQ(messages.back(), received(12));
  // No throttled report comes earlier than one interval after the previous one.
  auto previous = start;
  for (std::size_t i = 0; i + 1 < channel.times.size(); ++i) {
    EXPECT_GE(channel.times[i] - previous, 40ms) << "message " << i;
    previous = channel.times[i];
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
  // fill half the buffer, which goes to the file once it is full and fails there.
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    files.add_file(kPartial);
    files.fail(MemoryFiles::Op::kWrite, platform::kErrorDiskFull);
    std::uint64_t total = 0;
    for (const auto& step : row.steps) total += step.bytes.size();
    auto outcome = run_part(row.steps, total);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), DownloadErrorKind::SaveFailed);
  }
}

// A cancel that lands while a chunk is being written: the write and the due report complete,
// then the next wait yields Cancelled.
TEST_F(PartLoop, CancelDuringAWriteLetsTheWriteAndItsReportFinish) {
  test::HookFiles cancelling(files);
  cancelling.before_write = [this] {
    fetch::cancel(control);
    std::this_thread::sleep_for(20ms);
  };
  auto handle = files.open_existing_for_write(kPartial);
  ASSERT_TRUE(handle.ok());
  auto writer = fetch::new_part_writer({&cancelling, runner.blocking()}, std::move(handle).value());
  const std::string big(fetch::PART_BUFFER_SIZE, 'b');
  test::ScriptedBody body({chunk(big), chunk("tail"), end_of_body()});
  fetch::PartProgress progress(1, channel.channel());
  auto outcome = runner.run([&]() -> asio::awaitable<fetch::PartOutcome> {
    co_return co_await fetch::receive_part(body, writer, control, progress, big.size() + 4, 0,
                                           {.progress_interval = 0ms});
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), DownloadErrorKind::Cancelled);
  EXPECT_EQ(file(), big);
  EXPECT_EQ(channel.taken(), std::vector<std::string>{received(big.size())});
}

// Halves are written on the download's own thread until one write is slow; the later ones go to
// the blocking pool, and the file still takes every byte in order.
TEST_F(PartLoop, WritesMoveToTheBlockingPoolAfterASlowOne) {
  test::HookFiles timed(files);
  std::mutex m;
  std::vector<std::thread::id> write_threads;
  timed.before_write = [&] {
    std::lock_guard lock(m);
    write_threads.push_back(std::this_thread::get_id());
    if (write_threads.size() == 2) std::this_thread::sleep_for(400ms);
  };
  auto handle = files.open_existing_for_write(kPartial);
  ASSERT_TRUE(handle.ok());
  auto writer =
      fetch::new_part_writer({&timed, runner.blocking(), 200ms}, std::move(handle).value());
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
  // Five halves and the tail: two written here, the slow one included, then four on the pool.
  const auto here = std::this_thread::get_id();
  ASSERT_EQ(write_threads.size(), 6u);
  for (std::size_t i = 0; i < write_threads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(write_threads[i] == here, i < 2);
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
