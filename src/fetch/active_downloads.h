// The downloads now running, and how they are cancelled.
//
// ActiveDownloads is one process-wide record: ids cancelled before their download started, and one
// entry per running download with its DownloadControl. The main thread cancels (the command, the
// page-load and exit hooks); download tasks register and, through their guards, unregister.
//
// Locks, always in this order and never held across a wait:
//   ActiveDownloads::mutex_  ->  DownloadControl's partial-path mutex
// A control's waiter list has its own leaf mutex, taken last and only for a moment (cancel()
// wakes the waiters while ActiveDownloads may be held).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "platform/files.h"

namespace fetch {

// Most ids kept as cancelled-before-start; the oldest is forgotten first.
inline constexpr std::size_t MAX_PENDING_CANCELS = 64;

// 1 to 64 bytes, each one of [A-Za-z0-9-]. Any thread.
bool is_valid_download_id(std::string_view id);

// Tasks waiting for a download's cancellation. Registering notes the wake generation without
// sleeping; a wake-all advances it and wakes every registered waiter, including one that has
// registered but not yet started to sleep (its wake is kept until it sleeps). Waking never blocks
// and never fails; each waiter is resumed on its own executor. All members: any thread.
class WaiterList {
 public:
  // One registration. `wake` runs on the waking thread with the list's lock held: it only hands
  // the wake to the waiter's own executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Adds the waiter and answers the generation at the moment of registering.
  std::uint64_t enter(std::shared_ptr<Waiter> waiter);
  // Removes the waiter if it is still listed.
  void leave(const Waiter* waiter);
  void wake_all();

  std::uint64_t generation() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Shared by a download's task, its ActiveDownloads entry and its guards; lives until the last of
// them lets go. The flag is set once and never cleared.
class DownloadControl {
 public:
  DownloadControl() = default;
  DownloadControl(const DownloadControl&) = delete;
  DownloadControl& operator=(const DownloadControl&) = delete;

  // Any thread, no lock.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  WaiterList& waiters() { return waiters_; }

 private:
  friend void cancel(DownloadControl& control);
  friend void set_shared_temp_path(DownloadControl& control,
                                   std::optional<std::filesystem::path> path);
  friend std::optional<std::filesystem::path> take_shared_temp_path(DownloadControl& control);

  WaiterList waiters_;
  std::mutex partial_path_mutex_;
  std::optional<std::filesystem::path> partial_path_;
  std::atomic<bool> cancelled_{false};
};

// Sets the flag (a second call changes nothing), then wakes every waiter. Any thread; never waits.
void cancel(DownloadControl& control);
// Replaces the partial-file path under its mutex. Download task.
void set_shared_temp_path(DownloadControl& control, std::optional<std::filesystem::path> path);
// Takes the partial-file path out, leaving none. Used at exit, under ActiveDownloads.
std::optional<std::filesystem::path> take_shared_temp_path(DownloadControl& control);

// Completes when the control is cancelled, at once if it already is. Runs on the caller's
// executor. When the caller abandons it through asio's per-operation cancellation (a race with
// operator||), it completes early and leaves the waiter list; the caller therefore always looks at
// control.cancelled() to learn which way the race went. Never fails.
boost::asio::awaitable<void> wait_cancelled(DownloadControl& control);

// Races a download's waits against its cancellation with one registration in the control's
// waiter list, made when the watch is made and reused by every race: nothing is allocated or
// registered per wait. A race runs its operation under a cancellation slot that a cancel of the
// download emits on the watch's executor, so the operation ends promptly (through asio's
// per-operation cancellation); whenever a race resumes, the flag is looked at first, so a cancel
// ready together with the operation's result wins. Operations that do not take cancellation
// (a file write on the blocking pool) run to their end first.
//
// Threads: made, used and dropped on one executor that runs one handler at a time (a worker's
// io_context, a strand); the cancel may come from any thread.
class CancelWatch {
 public:
  CancelWatch(DownloadControl& control, boost::asio::any_io_executor executor);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  bool cancelled() const { return control_->cancelled(); }

  // The operation's value, or nothing when the download was cancelled: at the start, or by the
  // time the operation ended (its value is dropped then).
  template <class T>
  boost::asio::awaitable<std::optional<T>> race(boost::asio::awaitable<T> op) {
    if (cancelled()) co_return std::nullopt;
    // A cancellation of the awaiting coroutine (a group stopping its other members) reaches the
    // operation too.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    Race race(*this, state.slot());
    // Built before the co_await: g++ 12 miscompiles temporaries made inside one.
    auto token = boost::asio::bind_cancellation_slot(race.signal.slot(), boost::asio::use_awaitable);
    auto running = boost::asio::co_spawn(executor_, as_optional(std::move(op)), token);
    std::optional<T> value = co_await std::move(running);
    if (cancelled()) co_return std::nullopt;
    co_return value;
  }

  struct Shared;  // what the registered waiter shares with the watch

 private:
  // One race under way: its signal is emitted when the download is cancelled, and when the
  // awaiting coroutine is (through `outer`, its slot for what it awaits).
  struct Race {
    Race(CancelWatch& watch, boost::asio::cancellation_slot outer);
    ~Race();
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;
    CancelWatch& watch;
    boost::asio::cancellation_slot outer;
    boost::asio::cancellation_signal signal;
  };

  // co_spawn needs a value it can make empty.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
  }

  DownloadControl* control_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

struct ActiveDownload {
  std::string owner_label;  // the web view whose page started the download
  std::shared_ptr<DownloadControl> control;
};

class ActiveDownloads;

// Held by a running download from its registration until its task ends. Dropping it removes the
// entry under the guard's id (the key alone decides), so the id is free again at once.
// Download task; movable, not copyable.
class ActiveDownloadGuard {
 public:
  ActiveDownloadGuard(ActiveDownloadGuard&& other) noexcept;
  ActiveDownloadGuard& operator=(ActiveDownloadGuard&&) = delete;
  ActiveDownloadGuard(const ActiveDownloadGuard&) = delete;
  ~ActiveDownloadGuard();

  const std::string& id() const { return id_; }

 private:
  friend class ActiveDownloads;
  ActiveDownloadGuard(std::string id, ActiveDownloads* downloads,
                      std::shared_ptr<DownloadControl> control);

  std::string id_;
  ActiveDownloads* downloads_;  // null once moved from
  std::shared_ptr<DownloadControl> control_;
};

// Held from the creation of a download's partial file until the end of its transfer. Dropping it
// clears the control's partial path and, unless kept, deletes the file (failures ignored: the
// start-up sweep removes leftovers). Drop it only after every handle of the file is closed.
// Download task; movable, not copyable.
class PartialDownloadFile {
 public:
  PartialDownloadFile(platform::Files& files, std::filesystem::path path,
                      std::shared_ptr<DownloadControl> control);
  PartialDownloadFile(PartialDownloadFile&& other) noexcept;
  PartialDownloadFile& operator=(PartialDownloadFile&&) = delete;
  PartialDownloadFile(const PartialDownloadFile&) = delete;
  ~PartialDownloadFile();

  const std::filesystem::path& path() const { return path_; }
  // Set only after the file has been finalised under its final name.
  void keep() { keep_ = true; }

 private:
  platform::Files* files_;
  std::filesystem::path path_;
  std::shared_ptr<DownloadControl> control_;  // null once moved from
  bool keep_ = false;
};

class ActiveDownloads {
 public:
  struct Registered {
    std::shared_ptr<DownloadControl> control;
    ActiveDownloadGuard guard;
  };
  enum class Refusal {
    kAlreadyCancelled,  // the id was pending a cancel; that entry is consumed
    kAlreadyActive,     // a download with the id is running; it is left alone
  };

  // `files` deletes the partial files at exit.
  explicit ActiveDownloads(platform::Files& files = platform::system_files()) : files_(&files) {}
  ActiveDownloads(const ActiveDownloads&) = delete;
  ActiveDownloads& operator=(const ActiveDownloads&) = delete;

  // Download task, once per fetch_download, after the id passed is_valid_download_id.
  base::Result<Registered, Refusal> register_download(std::string_view id,
                                                      std::string_view owner_label);

  // The command body: null on success, "UNSUPPORTED" for an invalid id. Main thread; never waits.
  base::Result<void, std::string> cancel_download(std::string_view id);
  // Cancels the running downloads owned by the label; entries stay until their guards drop.
  // Main thread (page-load hook).
  void cancel_downloads_of(std::string_view owner_label);
  // Cancels every running download and deletes its partial file (failures ignored); the tasks
  // are not awaited. Main thread (exit hook).
  void cancel_all_downloads();

  // For tests and diagnostics. Any thread.
  bool is_active(std::string_view id) const;
  std::vector<std::string> pending_cancels() const;

 private:
  friend class ActiveDownloadGuard;
  void remove_entry(const std::string& id);

  platform::Files* files_;
  mutable std::mutex mutex_;
  std::deque<std::string> pending_cancels_;
  std::unordered_map<std::string, ActiveDownload> entries_;
};

}  // namespace fetch
