// Moving one part's response body into its region of the partial file, with progress on the page
// channel, the exact length held, and every wait for data raced against the cancellation.
//
// Threads: a download's part loops, writers and progress context belong to that download's task
// (one strand); the loops run concurrently on it but never on two threads at once. Writes are made
// on the task's thread while they are quick and on the blocking pool once one was not; syncs and
// metadata reads always go to the pool. Only the page channel is called under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/body_source.h"
#include "platform/error.h"
#include "platform/files.h"
#include "src/fetch/active_downloads.h"
#include "src/fetch/download_error.h"

namespace fetch {

inline constexpr std::size_t PART_BUFFER_SIZE = 1'048'576;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// A write on the download's own thread that takes longer than this sends the later writes of the
// file's writers to the blocking pool.
inline constexpr std::chrono::milliseconds SLOW_WRITE{10};

// The page channel of a download: hands one JSON text to the page, false when it was refused.
using ProgressChannel = std::function<bool(std::string json_text)>;

// Where a part writer's file work runs.
struct FileWork {
  platform::Files* files = nullptr;
  boost::asio::any_io_executor blocking;  // the runtime's blocking pool
  std::chrono::steady_clock::duration slow_write = SLOW_WRITE;
  // Set once a write was slow; shared by the writers of one file, which run on one thread, so
  // that all of them go to the pool from then on. A writer given none has its own.
  std::shared_ptr<bool> on_pool;
};

// A buffered writer over one handle of the partial file, positioned at its part's first byte.
// Bytes collect in a PART_BUFFER_SIZE buffer and reach the file in large writes. The buffer works
// as two halves, and a full half is written at once on the download's own thread: a page-cache
// copy of half a megabyte costs less than handing it to another thread, and the bytes are still
// in this core's cache. A write that takes longer than FileWork::slow_write (a throttled or slow
// disk, a network share) moves the later writes of the file's writers to the blocking pool, so
// that the worker's other tasks are not held up again: there a full half goes to the file while
// bytes collect in the other one, and a write waits only when both halves are full. The first
// failing file call poisons the writer: every later write, flush and sync fails too, so a write
// error surfaces at a later write or at the latest in flush_download_file.
//
// Threads: used on its download's executor; syncs, metadata reads and the writes after a slow one
// run on the blocking pool. A write on its way to the file keeps the buffer and the handle alive
// until it has landed, even if the writer is dropped meanwhile.
class PartWriter {
 public:
  PartWriter(FileWork work, platform::FileHandle handle);
  PartWriter(PartWriter&&) noexcept = default;
  PartWriter& operator=(PartWriter&&) noexcept = default;

  // Takes the whole chunk, waiting for the file while the buffer is full. A cancellation of the
  // caller does not cut it short: a write that has started completes.
  boost::asio::awaitable<base::Result<void, platform::SysError>> write(std::string_view bytes);
  // Where the next bytes may be put in place (the free rest of the half that fills; never empty
  // on a writer that has not failed), and the taking in of the first `n` bytes put there, which
  // then behaves like write() of them. Nothing else may touch the writer in between.
  std::span<char> space();
  boost::asio::awaitable<base::Result<void, platform::SysError>> commit(std::size_t n);
  // Writes out the buffer and waits until every write has landed.
  boost::asio::awaitable<base::Result<void, platform::SysError>> flush();
  // Brings the file's data to disk (FlushFileBuffers).
  boost::asio::awaitable<base::Result<void, platform::SysError>> sync();
  // The length of the file behind the handle.
  boost::asio::awaitable<base::Result<std::uint64_t, platform::SysError>> file_length();

  struct State;  // the buffer and the handle, shared with the write on its way

 private:
  boost::asio::awaitable<base::Result<void, platform::SysError>> write_all(std::string_view bytes);
  boost::asio::awaitable<base::Result<void, platform::SysError>> commit_now(std::size_t n);

  std::shared_ptr<State> state_;
};

// Wraps an open, positioned handle with an empty buffer.
PartWriter new_part_writer(FileWork work, platform::FileHandle handle);

// The progress context of one download, shared by its part loops: one slot per part (the count it
// last reported; only that part's loop writes it) and the channel behind its own lock.
class PartProgress {
 public:
  PartProgress(std::size_t parts, ProgressChannel channel);

  // Records one part's count and sends the total of all slots; false when the channel refused.
  bool report_progress(std::size_t index, std::uint64_t count);
  std::uint64_t total() const;

 private:
  std::vector<std::uint64_t> slots_;
  std::mutex channel_mutex_;
  ProgressChannel channel_;
};

// Sends {"received":N}, with no white space; yields the channel's result.
bool send_progress(const ProgressChannel& channel, std::uint64_t total);

// Time constants of the part loops; the defaults are the product's.
struct PartSettings {
  std::chrono::steady_clock::duration progress_interval = PROGRESS_INTERVAL;
};

using PartOutcome = base::Result<void, DownloadErrorKind>;

// The part loop over an HTTP/1.1 response, borrowed. Yields success or Cancelled, Interrupted,
// SizeMismatch or SaveFailed. It never flushes the writer. When its caller abandons it (asio
// per-operation cancellation) it stops where it stands and yields Cancelled.
boost::asio::awaitable<PartOutcome> receive_part(net::BodySource& response, PartWriter& writer,
                                                 DownloadControl& control, PartProgress& progress,
                                                 std::uint64_t expected_length, std::size_t index,
                                                 PartSettings settings = {});

// The same loop over an HTTP/3 request stream, which it owns and drops when it ends.
boost::asio::awaitable<PartOutcome> receive_part_h3(std::unique_ptr<net::BodySource> stream,
                                                    PartWriter& writer, DownloadControl& control,
                                                    PartProgress& progress,
                                                    std::uint64_t expected_length,
                                                    std::size_t index, PartSettings settings = {});

// After every part succeeded: flushes every writer (all of them, whatever fails), flushes and
// syncs each again, then checks the file's length against the expected size. Yields success or
// SaveFailed.
boost::asio::awaitable<base::Result<void, DownloadErrorKind>> flush_download_file(
    std::span<PartWriter> writers, std::uint64_t expected_size);

}  // namespace fetch
