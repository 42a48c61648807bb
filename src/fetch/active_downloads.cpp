#include "src/fetch/active_downloads.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace fetch {

namespace asio = boost::asio;

bool is_valid_download_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

namespace {

// The registration of wait_cancelled: a one-slot channel on the waiter's executor. A wake sent
// before the waiter sleeps stays in the slot, and the receive that follows completes at once.
// The concurrent channel may be sent to from any thread and posts the waiter's resumption to its
// own executor.
struct ChannelWaiter final : WaiterList::Waiter {
  explicit ChannelWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  // try_send never blocks; a full slot already holds a wake, which is all the waiter needs.
  void wake() override { channel.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

}  // namespace

std::uint64_t WaiterList::enter(std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(std::move(waiter));
  return generation_;
}

void WaiterList::leave(const Waiter* waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::wake_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (const auto& w : waiters_) w->wake();
}

std::uint64_t WaiterList::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::size_t WaiterList::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void cancel(DownloadControl& control) {
  if (control.cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  control.waiters_.wake_all();
}

void set_shared_temp_path(DownloadControl& control, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(control.partial_path_mutex_);
  control.partial_path_ = std::move(path);
}

std::optional<std::filesystem::path> take_shared_temp_path(DownloadControl& control) {
  std::lock_guard lock(control.partial_path_mutex_);
  return std::exchange(control.partial_path_, std::nullopt);
}

asio::awaitable<void> wait_cancelled(DownloadControl& control) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<ChannelWaiter>(ex);
    // Register before looking at the flag: a cancel that lands between the look and the sleep
    // has already filled the slot, so the sleep below returns at once.
    control.waiters().enter(waiter);
    struct Leave {
      WaiterList& list;
      const WaiterList::Waiter* w;
      ~Leave() { list.leave(w); }
    } leave{control.waiters(), waiter.get()};

    if (control.cancelled()) co_return;
    // Abandoned before it could sleep: there is nothing to wait for.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    auto [ec] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error means the caller abandoned the wait; the race it was part of has its winner.
    if (ec) co_return;
  }
}

// The watch's registration: a wake is handed to the watch's executor, where the signals of the
// races under way are emitted. The list of races is touched on that executor only.
struct CancelWatch::Shared final : WaiterList::Waiter, std::enable_shared_from_this<Shared> {
  explicit Shared(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void wake() override {
    asio::post(executor, [self = shared_from_this()] {
      // A race that starts later sees the flag; emitting only posts the operations' endings.
      const std::vector<asio::cancellation_signal*> running = self->races;
      for (auto* signal : running) signal->emit(asio::cancellation_type::terminal);
    });
  }

  asio::any_io_executor executor;
  std::vector<asio::cancellation_signal*> races;
};

CancelWatch::CancelWatch(DownloadControl& control, asio::any_io_executor executor)
    : control_(&control), executor_(executor), shared_(std::make_shared<Shared>(std::move(executor))) {
  control.waiters().enter(shared_);
}

CancelWatch::~CancelWatch() { control_->waiters().leave(shared_.get()); }

CancelWatch::Race::Race(CancelWatch& w, asio::cancellation_slot o) : watch(w), outer(o) {
  watch.shared_->races.push_back(&signal);
  if (outer.is_connected()) {
    outer.assign([this](asio::cancellation_type_t type) { signal.emit(type); });
  }
}

CancelWatch::Race::~Race() {
  if (outer.is_connected()) outer.clear();
  std::erase(watch.shared_->races, &signal);
}

ActiveDownloadGuard::ActiveDownloadGuard(std::string id, ActiveDownloads* downloads,
                                         std::shared_ptr<DownloadControl> control)
    : id_(std::move(id)), downloads_(downloads), control_(std::move(control)) {}

ActiveDownloadGuard::ActiveDownloadGuard(ActiveDownloadGuard&& other) noexcept
    : id_(std::move(other.id_)),
      downloads_(std::exchange(other.downloads_, nullptr)),
      control_(std::move(other.control_)) {}

ActiveDownloadGuard::~ActiveDownloadGuard() {
  if (downloads_) downloads_->remove_entry(id_);
}

PartialDownloadFile::PartialDownloadFile(platform::Files& files, std::filesystem::path path,
                                         std::shared_ptr<DownloadControl> control)
    : files_(&files), path_(std::move(path)), control_(std::move(control)) {}

PartialDownloadFile::PartialDownloadFile(PartialDownloadFile&& other) noexcept
    : files_(other.files_),
      path_(std::move(other.path_)),
      control_(std::move(other.control_)),
      keep_(other.keep_) {}

PartialDownloadFile::~PartialDownloadFile() {
  if (!control_) return;
  set_shared_temp_path(*control_, std::nullopt);
  // A file that cannot be deleted is left to the start-up sweep of stale partial files.
  if (!keep_) (void)files_->delete_file(path_);
}

base::Result<ActiveDownloads::Registered, ActiveDownloads::Refusal>
ActiveDownloads::register_download(std::string_view id, std::string_view owner_label) {
  std::lock_guard lock(mutex_);
  auto pending = std::find(pending_cancels_.begin(), pending_cancels_.end(), id);
  if (pending != pending_cancels_.end()) {
    pending_cancels_.erase(pending);
    return base::unexpected(Refusal::kAlreadyCancelled);
  }
  std::string key(id);
  if (entries_.count(key)) return base::unexpected(Refusal::kAlreadyActive);

  auto control = std::make_shared<DownloadControl>();
  entries_.emplace(key, ActiveDownload{std::string(owner_label), control});
  ActiveDownloadGuard guard(std::move(key), this, control);
  return Registered{std::move(control), std::move(guard)};
}

base::Result<void, std::string> ActiveDownloads::cancel_download(std::string_view id) {
  if (!is_valid_download_id(id)) return base::unexpected(std::string("UNSUPPORTED"));
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) {
    cancel(*it->second.control);
    return {};
  }
  if (std::find(pending_cancels_.begin(), pending_cancels_.end(), id) != pending_cancels_.end()) {
    return {};
  }
  pending_cancels_.emplace_back(id);
  if (pending_cancels_.size() > MAX_PENDING_CANCELS) pending_cancels_.pop_front();
  return {};
}

void ActiveDownloads::cancel_downloads_of(std::string_view owner_label) {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    if (entry.owner_label == owner_label) cancel(*entry.control);
  }
}

void ActiveDownloads::cancel_all_downloads() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    cancel(*entry.control);
    // Failures are ignored: the start-up sweep removes what is left behind.
    if (auto path = take_shared_temp_path(*entry.control)) (void)files_->delete_file(*path);
  }
}

bool ActiveDownloads::is_active(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(std::string(id)) != 0;
}

std::vector<std::string> ActiveDownloads::pending_cancels() const {
  std::lock_guard lock(mutex_);
  return {pending_cancels_.begin(), pending_cancels_.end()};
}

void ActiveDownloads::remove_entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

}  // namespace fetch
