#include "child_process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plugins_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string cwd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0) {
    pid_ = pid;
    // Readable once the process has ended, so that a wait sleeps in poll like a read does.
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  // Only this end: the child's end stays blocking.
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_fd_ >= 0) ::close(pid_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildProcess::read_available() {
  char buf[4096];
  while (out_fd_ >= 0) {
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(out_fd_);
      out_fd_ = -1;
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

void ChildProcess::step(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  const bool watch_end = pid_ > 0 && !reaped_ && pid_fd_ >= 0;
  if (watch_end) fds[n++] = {pid_fd_, POLLIN, 0};
  if (n > 0 && left.count() > 0) ::poll(fds, n, static_cast<int>(left.count()));
  read_available();
  if (pid_ > 0 && !reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  read_available();
  while (out_.find(text) == std::string::npos && out_fd_ >= 0 && Clock::now() < deadline) {
    step(deadline);
  }
  return out_.find(text) != std::string::npos;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  step(Clock::now());
  while (!reaped_ && Clock::now() < deadline) step(deadline);
  read_available();
  if (reaped_ && WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

bool ChildProcess::wait_for_end_of_output(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  read_available();
  while (out_fd_ >= 0 && Clock::now() < deadline) step(deadline);
  return out_fd_ < 0;
}

void ChildProcess::kill_hard() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace plugins_test
