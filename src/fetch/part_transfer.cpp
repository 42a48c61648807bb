#include "src/fetch/part_transfer.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <numeric>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "src/fetch/blocking.h"

namespace fetch {

namespace asio = boost::asio;
using platform::SysError;

namespace {

// A job the blocking pool dropped or that threw: the file call never completed.
constexpr SysError kLostJob{platform::kErrorGenFailure};

}  // namespace

namespace {

constexpr std::size_t kHalf = PART_BUFFER_SIZE / 2;

using Landed = asio::experimental::channel<void(boost::system::error_code)>;

}  // namespace

struct PartWriter::State {
  State(FileWork w, platform::FileHandle h) : work(std::move(w)), handle(std::move(h)) {
    if (!work.on_pool) work.on_pool = std::make_shared<bool>(false);
    buffer.resize(PART_BUFFER_SIZE);
  }
  bool on_pool() const { return *work.on_pool; }

  void poison(SysError e) {
    if (failed) return;
    failed = true;
    error = e;
  }
  std::string_view half(int h) const { return {buffer.data() + h * kHalf, fill[h]}; }

  FileWork work;
  platform::FileHandle handle;
  std::string buffer;             // two halves of kHalf bytes
  std::size_t fill[2] = {0, 0};   // bytes collected in each half
  int filling = 0;                // the half new bytes go to
  bool in_flight = false;         // the other half is on its way to the file
  std::optional<Landed> landed;   // says so once it has arrived; made on the writer's executor
  bool failed = false;
  SysError error{};
};

namespace {

using WriteResult = base::Result<void, SysError>;

WriteResult result_of(const PartWriter::State& s) {
  if (s.failed) return base::unexpected(s.error);
  return {};
}

// Runs a file write on the caller's thread, timed; nothing when it threw, as for a lost pool job.
template <class F>
std::optional<WriteResult> write_here(PartWriter::State& s, F& job) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<WriteResult> done;
  try {
    done.emplace(job());
  } catch (...) {
    done.reset();
  }
  if (Clock::now() - start > s.work.slow_write) *s.work.on_pool = true;
  return done;
}

// One file write, here or on the blocking pool; a poisoned writer writes nothing more.
asio::awaitable<WriteResult> write_now(PartWriter::State& s, std::string_view bytes) {
  if (s.failed) co_return base::unexpected(s.error);
  auto* files = s.work.files;
  auto* handle = &s.handle;
  // Jobs are made before the co_await: g++ 12 mishandles lambdas built inside one.
  auto job = [files, handle, bytes] { return files->write(*handle, bytes); };
  std::optional<WriteResult> done;
  if (!s.on_pool()) {
    done = write_here(s, job);
  } else {
    done = co_await run_blocking(s.work.blocking, job);
  }
  if (!done) {
    s.poison(kLostJob);
  } else if (!*done) {
    s.poison(done->error());
  }
  co_return result_of(s);
}

// The write of a full half, which nobody awaits; it says when it has landed.
asio::awaitable<void> write_behind(std::shared_ptr<PartWriter::State> s, int h) {
  (void)co_await write_now(*s, s->half(h));
  s->fill[h] = 0;
  s->landed->try_send(boost::system::error_code{});
}

// Waits until the half on its way has landed. Not cut short by a cancellation of the caller, so
// that a write that has started completes.
asio::awaitable<WriteResult> settle(PartWriter::State& s) {
  if (s.in_flight) {
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await s.landed->async_receive(token);
    (void)ec;  // the channel is never closed or cancelled
    s.in_flight = false;
  }
  co_return result_of(s);
}

}  // namespace

PartWriter::PartWriter(FileWork work, platform::FileHandle handle)
    : state_(std::make_shared<State>(std::move(work), std::move(handle))) {}

PartWriter new_part_writer(FileWork work, platform::FileHandle handle) {
  return PartWriter(std::move(work), std::move(handle));
}

namespace {

// Runs `op` with the coroutine's throw-on-cancellation off, so that a write the caller started
// goes to its end even when the caller has been cancelled meanwhile.
asio::awaitable<WriteResult> uninterrupted(asio::awaitable<WriteResult> op) {
  const bool saved = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  WriteResult r = co_await std::move(op);
  co_await asio::this_coro::throw_if_cancelled(saved);
  co_return r;
}

}  // namespace

asio::awaitable<base::Result<void, SysError>> PartWriter::write(std::string_view bytes) {
  // A chunk that leaves its half unfilled is only copied: nothing waits, nothing to protect.
  const State& s = *state_;
  if (s.failed || s.fill[s.filling] + bytes.size() < kHalf) return write_all(bytes);
  return uninterrupted(write_all(bytes));
}

std::span<char> PartWriter::space() {
  State& s = *state_;
  const int h = s.filling;
  return {s.buffer.data() + h * kHalf + s.fill[h], kHalf - s.fill[h]};
}

asio::awaitable<base::Result<void, SysError>> PartWriter::commit(std::size_t n) {
  const State& s = *state_;
  if (s.failed || s.fill[s.filling] + n < kHalf) return commit_now(n);
  return uninterrupted(commit_now(n));
}

asio::awaitable<base::Result<void, SysError>> PartWriter::commit_now(std::size_t n) {
  State& s = *state_;
  if (s.failed) co_return base::unexpected(s.error);
  const int h = s.filling;
  s.fill[h] += n;
  if (s.fill[h] < kHalf) co_return result_of(s);
  // The half that went before must have landed: the file takes the halves in order, and new
  // bytes go there next.
  if (auto r = co_await settle(s); !r) co_return r;
  if (!s.on_pool()) {
    auto r = co_await write_now(s, s.half(h));
    s.fill[h] = 0;
    co_return r;
  }
  if (!s.landed) s.landed.emplace(co_await asio::this_coro::executor, 1);
  s.in_flight = true;
  s.filling = 1 - h;
  asio::co_spawn(s.landed->get_executor(), write_behind(state_, h), asio::detached);
  co_return result_of(s);
}

asio::awaitable<base::Result<void, SysError>> PartWriter::write_all(std::string_view bytes) {
  State& s = *state_;
  if (s.failed) co_return base::unexpected(s.error);
  // A chunk as large as the buffer gains nothing from a copy.
  if (bytes.size() >= PART_BUFFER_SIZE) {
    if (auto r = co_await flush(); !r) co_return r;
    co_return co_await write_now(s, bytes);
  }
  while (!bytes.empty()) {
    const std::span<char> room = space();
    const std::size_t take = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), take);
    bytes.remove_prefix(take);
    if (auto r = co_await commit_now(take); !r) co_return r;
  }
  co_return result_of(s);
}

asio::awaitable<base::Result<void, SysError>> PartWriter::flush() {
  State& s = *state_;
  if (auto r = co_await settle(s); !r) co_return r;
  const int h = s.filling;
  if (s.fill[h] == 0) co_return result_of(s);
  auto r = co_await write_now(s, s.half(h));
  s.fill[h] = 0;
  co_return r;
}

asio::awaitable<base::Result<void, SysError>> PartWriter::sync() {
  State& s = *state_;
  if (auto r = co_await settle(s); !r) co_return r;
  auto* files = s.work.files;
  auto* handle = &s.handle;
  auto job = [files, handle] { return files->flush(*handle); };
  auto done = co_await run_blocking(s.work.blocking, job);
  if (!done) co_return base::unexpected(kLostJob);
  co_return std::move(*done);
}

asio::awaitable<base::Result<std::uint64_t, SysError>> PartWriter::file_length() {
  State& s = *state_;
  auto* files = s.work.files;
  auto* handle = &s.handle;
  auto job = [files, handle] { return files->length(*handle); };
  auto done = co_await run_blocking(s.work.blocking, job);
  if (!done) co_return base::unexpected(kLostJob);
  co_return std::move(*done);
}

PartProgress::PartProgress(std::size_t parts, ProgressChannel channel)
    : slots_(parts, 0), channel_(std::move(channel)) {}

bool PartProgress::report_progress(std::size_t index, std::uint64_t count) {
  if (index >= slots_.size()) base::fail_fast("report_progress: part index out of range");
  slots_[index] = count;
  const std::uint64_t sum = total();
  std::lock_guard lock(channel_mutex_);
  return send_progress(channel_, sum);
}

std::uint64_t PartProgress::total() const {
  return std::accumulate(slots_.begin(), slots_.end(), std::uint64_t{0});
}

bool send_progress(const ProgressChannel& channel, std::uint64_t total) {
  return channel && channel("{\"received\":" + std::to_string(total) + "}");
}

namespace {

// Runs under a race with the download's cancellation (receive_part's watch): a cancel ends the
// wait for the next chunk at once, and the flag is looked at before and after every wait, so a
// cancel that is ready together with a chunk wins and the chunk is dropped.
asio::awaitable<PartOutcome> part_loop(net::BodySource& body, PartWriter& writer,
                                       DownloadControl& control, PartProgress& progress,
                                       std::uint64_t expected_length, std::size_t index,
                                       PartSettings settings) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t received = 0;
  auto last_report = Clock::now();
  for (;;) {
    if (control.cancelled()) co_return base::unexpected(DownloadErrorKind::Cancelled);
    // A source that can puts the bytes straight into the writer's buffer.
    const std::span<char> space = writer.space();
    net::BodyRead read = co_await body.next_into(space);
    if (control.cancelled()) co_return base::unexpected(DownloadErrorKind::Cancelled);

    switch (read.kind) {
      case net::BodyRead::Kind::kFailed:
        co_return base::unexpected(DownloadErrorKind::Interrupted);
      case net::BodyRead::Kind::kEnd:
        if (received < expected_length) co_return base::unexpected(DownloadErrorKind::Interrupted);
        if (!progress.report_progress(index, received)) {
          co_return base::unexpected(DownloadErrorKind::Cancelled);
        }
        co_return PartOutcome{};
      case net::BodyRead::Kind::kChunk:
        break;
    }

    const std::uint64_t n = read.bytes.size();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    received = received > kMax - n ? kMax : received + n;
    // The chunk that crosses the expected length is dropped whole: bytes in the buffer that are
    // not taken in are not written.
    if (received > expected_length) co_return base::unexpected(DownloadErrorKind::SizeMismatch);
    const bool in_place = read.bytes.data() == space.data();
    auto taking = in_place ? writer.commit(n) : writer.write(read.bytes);
    if (auto w = co_await std::move(taking); !w) {
      co_return base::unexpected(DownloadErrorKind::SaveFailed);
    }
    const auto now = Clock::now();
    if (now - last_report >= settings.progress_interval) {
      last_report = now;
      if (!progress.report_progress(index, received)) {
        co_return base::unexpected(DownloadErrorKind::Cancelled);
      }
    }
  }
}

// A caller that abandons the loop makes its next wait throw operation_aborted; the loop has then
// stopped where it stood, which is all abandoning asks. One registration with the download's
// cancellation serves every wait of the loop.
asio::awaitable<PartOutcome> guarded_part_loop(net::BodySource& body, PartWriter& writer,
                                               DownloadControl& control, PartProgress& progress,
                                               std::uint64_t expected_length, std::size_t index,
                                               PartSettings settings) {
  try {
    CancelWatch watch(control, co_await asio::this_coro::executor);
    auto loop = part_loop(body, writer, control, progress, expected_length, index, settings);
    auto outcome = co_await watch.race(std::move(loop));
    if (!outcome) co_return base::unexpected(DownloadErrorKind::Cancelled);
    co_return std::move(*outcome);
  } catch (const boost::system::system_error&) {
    co_return base::unexpected(DownloadErrorKind::Cancelled);
  }
}

}  // namespace

asio::awaitable<PartOutcome> receive_part(net::BodySource& response, PartWriter& writer,
                                          DownloadControl& control, PartProgress& progress,
                                          std::uint64_t expected_length, std::size_t index,
                                          PartSettings settings) {
  return guarded_part_loop(response, writer, control, progress, expected_length, index, settings);
}

asio::awaitable<PartOutcome> receive_part_h3(std::unique_ptr<net::BodySource> stream,
                                             PartWriter& writer, DownloadControl& control,
                                             PartProgress& progress, std::uint64_t expected_length,
                                             std::size_t index, PartSettings settings) {
  auto outcome = co_await guarded_part_loop(*stream, writer, control, progress, expected_length,
                                            index, settings);
  stream.reset();
  co_return outcome;
}

asio::awaitable<base::Result<void, DownloadErrorKind>> flush_download_file(
    std::span<PartWriter> writers, std::uint64_t expected_size) {
  bool ok = true;
  for (auto& w : writers) {
    if (!co_await w.flush()) ok = false;
  }
  for (auto& w : writers) {
    if (!co_await w.flush() || !co_await w.sync()) ok = false;
  }
  if (writers.empty()) co_return base::unexpected(DownloadErrorKind::SaveFailed);
  auto length = co_await writers.front().file_length();
  if (!length || !ok || *length != expected_size) {
    co_return base::unexpected(DownloadErrorKind::SaveFailed);
  }
  co_return base::Result<void, DownloadErrorKind>{};
}

}  // namespace fetch
