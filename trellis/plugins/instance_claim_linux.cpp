#include "trellis/plugins/instance_claim.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace trellis::plugins::instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMagic = 0x31495354;  // "TSI1" in memory order
constexpr std::uint32_t kMaxBody = 4u << 20;  // far above what a command line can hold
constexpr std::uint32_t kMaxArgs = 1u << 16;
constexpr char kAck = 0x06;
// How long the running instance gives a connected launch to send its hand-over.
constexpr auto kReceiveTimeout = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string errno_text(int e) { return std::strerror(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  std::memcpy(&v, in.data(), 4);
  in.remove_prefix(4);
  return true;
}

bool take_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  out.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

// Identifier characters that are safe in a file name; anything else becomes "_", and so does a
// leading dot, so the name can never be "." or "..".
std::string file_stem(std::string_view identifier) {
  std::string out;
  for (char c : identifier) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

// A folder that only this user can enter: a real directory (not a link), owned by us, with no
// rights for group or others.
base::Result<void, std::string> check_private(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    return base::unexpected("cannot use " + folder.string() + ": " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) {
    return base::unexpected(folder.string() + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return base::unexpected(folder.string() + " is open to other users");
  }
  return {};
}

// The per-user fallback under /tmp: created private, or an existing one of ours made private.
base::Result<fs::path, std::string> fallback_folder() {
  fs::path folder = "/tmp/trellis-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
  }
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), 0700);
  }
  auto ok = check_private(folder);
  if (!ok) return base::unexpected(ok.error());
  return folder;
}

base::Result<fs::path, std::string> session_folder(const fs::path& chosen) {
  if (!chosen.empty()) {
    auto ok = check_private(chosen);
    if (!ok) return base::unexpected(ok.error());
    return chosen;
  }
  // The session's runtime folder is private by definition; one that is not is not used.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    if (check_private(run)) return fs::path(run);
  }
  return fallback_folder();
}

base::Result<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) {
    return base::unexpected("the instance socket path " + p + " is too long for a socket");
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits until fd is ready for `events`, or `wake` is readable, or the deadline passes. True only
// for fd ready.
bool wait_ready(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool read_exact(int fd, char* out, std::size_t n, int wake, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, wake, deadline)) return false;
    ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, -1, deadline)) return false;
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

class LinuxClaim final : public Claim {
 public:
  LinuxClaim(Fd lock, Fd listener, Fd wake, fs::path socket_path, OnLaunch on_launch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_path_(std::move(socket_path)),
        on_launch_(std::move(on_launch)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~LinuxClaim() override {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
    listener_.reset();
    // The lock is still ours, so whatever lies at the socket's path is our socket.
    ::unlink(socket_path_.c_str());
    lock_.reset();
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        // Out of descriptors and the like: pause instead of spinning on the ready listener.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          std::this_thread::sleep_for(kRetryPause);
        }
        continue;
      }
      // The folder is private already; the peer's user is checked as well, and another user's
      // launch is dropped unanswered.
      if (!peer_is_us(conn.get())) continue;
      auto launch = receive(conn.get());
      if (!launch) continue;
      const char ack = kAck;
      (void)write_all(conn.get(), std::string_view(&ack, 1), Clock::now() + kReceiveTimeout);
      on_launch_(std::move(*launch));
    }
  }

  std::optional<SecondLaunch> receive(int fd) {
    const auto deadline = Clock::now() + kReceiveTimeout;
    char head[8];
    if (!read_exact(fd, head, sizeof(head), wake_.get(), deadline)) return std::nullopt;
    std::uint32_t magic = 0, length = 0;
    std::memcpy(&magic, head, 4);
    std::memcpy(&length, head + 4, 4);
    if (magic != kMagic || length > kMaxBody) return std::nullopt;
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), length, wake_.get(), deadline)) return std::nullopt;
    return decode_launch_body(body);
  }

  Fd lock_;
  Fd listener_;
  Fd wake_;
  fs::path socket_path_;
  OnLaunch on_launch_;
  std::thread thread_;
};

enum class LockState { ours, held, failed };

LockState try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::ours;
  return errno == EWOULDBLOCK ? LockState::held : LockState::failed;
}

base::Result<std::unique_ptr<Claim>, std::string> listen_as_instance(Fd lock, const Names& names,
                                                                      const sockaddr_un& addr,
                                                                      OnLaunch on_launch) {
  // A socket left behind by an instance that crashed: we hold the lock, so nobody serves it.
  if (::unlink(names.socket.c_str()) != 0 && errno != ENOENT) {
    return base::unexpected("cannot remove the stale socket " + names.socket.string() + ": " +
                            errno_text(errno));
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return base::unexpected("cannot create the instance socket: " + errno_text(errno));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s.get(), 16) != 0) {
    return base::unexpected("cannot listen on " + names.socket.string() + ": " +
                            errno_text(errno));
  }
  // Wakes the serving thread when the claim ends; without it the thread could not be stopped.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::unexpected("cannot create an event descriptor: " + errno_text(errno));
  return std::unique_ptr<Claim>(std::make_unique<LinuxClaim>(
      std::move(lock), std::move(s), std::move(wake), names.socket, std::move(on_launch)));
}

enum class Connect { done, retry, failed };

// One attempt to hand `message` to the instance that serves the socket.
Connect hand_over(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline,
                  std::string& error) {
  // Non-blocking, so a full backlog is a retry and not a wait without end.
  Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c) {
    error = "cannot create a socket: " + errno_text(errno);
    return Connect::failed;
  }
  if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The instance holds the lock but does not listen yet (it is starting), or is ending.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
      error = "the running instance does not answer (" + errno_text(errno) + ")";
      return Connect::retry;
    }
    error = "cannot reach the running instance: " + errno_text(errno);
    return Connect::failed;
  }
  // Our arguments go only to an instance of our own user.
  if (!peer_is_us(c.get())) {
    error = "the instance socket belongs to another user";
    return Connect::failed;
  }
  char ack = 0;
  if (!write_all(c.get(), message, deadline) ||
      !read_exact(c.get(), &ack, 1, -1, deadline) || ack != kAck) {
    error = "the running instance did not take the hand-over";
    return Connect::failed;
  }
  return Connect::done;
}

}  // namespace

std::string encode_launch(const SecondLaunch& launch) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  std::string out;
  put_u32(out, kMagic);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::optional<SecondLaunch> decode_launch_body(std::string_view body) {
  std::uint32_t count = 0;
  if (!take_u32(body, count) || count > kMaxArgs) return std::nullopt;
  SecondLaunch launch;
  launch.args.resize(count);
  for (auto& a : launch.args) {
    if (!take_text(body, a)) return std::nullopt;
  }
  if (!take_text(body, launch.cwd) || !body.empty()) return std::nullopt;
  return launch;
}

base::Result<Names, std::string> names_for(const Options& options) {
  std::string stem = file_stem(options.identifier);
  if (stem.empty()) return base::unexpected(std::string("the application has no identifier"));
  auto folder = session_folder(options.runtime_dir);
  if (!folder) return base::unexpected(folder.error());
  Names n;
  n.folder = *folder;
  n.socket = *folder / (stem + ".instance");
  n.lock = *folder / (stem + ".instance.lock");
  return n;
}

base::Result<Outcome, std::string> claim(const Options& options, const SecondLaunch& own,
                                         OnLaunch on_launch) {
  auto names = names_for(options);
  if (!names) return base::unexpected(names.error());
  auto addr = socket_address(names->socket);
  if (!addr) return base::unexpected(addr.error());
  const std::string message = encode_launch(own);
  if (message.size() - 8 > kMaxBody) {
    return base::unexpected(std::string("the command line is too long to hand over"));
  }

  Fd lock(::open(names->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return base::unexpected("cannot open " + names->lock.string() + ": " + errno_text(errno));
  }
  const auto deadline = Clock::now() + options.timeout;
  std::string error;
  for (;;) {
    switch (try_lock(lock.get())) {
      case LockState::ours: {
        auto c = listen_as_instance(std::move(lock), *names, *addr, std::move(on_launch));
        if (!c) return base::unexpected(c.error());
        return Outcome(std::move(*c));
      }
      case LockState::failed:
        return base::unexpected("cannot lock " + names->lock.string() + ": " + errno_text(errno));
      case LockState::held:
        break;
    }
    switch (hand_over(*addr, message, deadline, error)) {
      case Connect::done: return Outcome(HandedOver{});
      case Connect::failed: return base::unexpected(error);
      case Connect::retry: break;
    }
    if (Clock::now() >= deadline) return base::unexpected(error);
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace trellis::plugins::instance
