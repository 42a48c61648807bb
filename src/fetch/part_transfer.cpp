#include "src/fetch/part_transfer.h"

#include <limits>
#include <numeric>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "src/fetch/blocking.h"

namespace fetch {

namespace asio = boost::asio;
using platform::SysError;

namespace {

// A job the blocking pool dropped or that threw: the file call never completed.
constexpr SysError kLostJob{platform::kErrorGenFailure};

}  // namespace

PartWriter::PartWriter(FileWork work, platform::FileHandle handle)
    : work_(std::move(work)), handle_(std::move(handle)) {
  buffer_.reserve(PART_BUFFER_SIZE);
}

PartWriter new_part_writer(FileWork work, platform::FileHandle handle) {
  return PartWriter(std::move(work), std::move(handle));
}

asio::awaitable<base::Result<void, SysError>> PartWriter::write_through(std::string_view bytes) {
  auto* files = work_.files;
  auto* handle = &handle_;
  // Jobs are made before the co_await: g++ 12 mishandles lambdas built inside one.
  auto job = [files, handle, bytes] { return files->write(*handle, bytes); };
  auto done = co_await run_blocking(work_.blocking, job);
  base::Result<void, SysError> result =
      done ? std::move(*done) : base::Result<void, SysError>(base::unexpected(kLostJob));
  if (!result) {
    failed_ = true;
    error_ = result.error();
  }
  co_return result;
}

asio::awaitable<base::Result<void, SysError>> PartWriter::write(std::string_view bytes) {
  if (failed_) co_return base::unexpected(error_);
  if (buffer_.size() + bytes.size() > PART_BUFFER_SIZE) {
    if (auto r = co_await flush(); !r) co_return r;
  }
  // A chunk as large as the buffer gains nothing from a copy.
  if (bytes.size() >= PART_BUFFER_SIZE) co_return co_await write_through(bytes);
  buffer_.append(bytes);
  co_return base::Result<void, SysError>{};
}

asio::awaitable<base::Result<void, SysError>> PartWriter::flush() {
  if (failed_) co_return base::unexpected(error_);
  if (buffer_.empty()) co_return base::Result<void, SysError>{};
  auto r = co_await write_through(buffer_);
  buffer_.clear();
  co_return r;
}

asio::awaitable<base::Result<void, SysError>> PartWriter::sync() {
  if (failed_) co_return base::unexpected(error_);
  auto* files = work_.files;
  auto* handle = &handle_;
  auto job = [files, handle] { return files->flush(*handle); };
  auto done = co_await run_blocking(work_.blocking, job);
  if (!done) co_return base::unexpected(kLostJob);
  co_return std::move(*done);
}

asio::awaitable<base::Result<std::uint64_t, SysError>> PartWriter::file_length() {
  auto* files = work_.files;
  auto* handle = &handle_;
  auto job = [files, handle] { return files->length(*handle); };
  auto done = co_await run_blocking(work_.blocking, job);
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
    net::BodyRead read = co_await body.next();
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
    // The chunk that crosses the expected length is dropped whole.
    if (received > expected_length) co_return base::unexpected(DownloadErrorKind::SizeMismatch);
    if (auto w = co_await writer.write(read.bytes); !w) {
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
