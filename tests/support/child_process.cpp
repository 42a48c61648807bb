/*
 * Starts external test programs as child processes, stops them, and finds a loopback port they can
 * bind. free_port asks the kernel for a port and checks it for both TCP and UDP. spawn_process
 * forks and execs with a given environment, working directory and log file. process_exited and
 * stop_process both reap the child with waitpid.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  // Binding to port 0 lets the kernel pick a port. If UDP cannot take the same number, a new port
  // is tried, up to 20 times, and then 0 is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ok = ok && ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(udp);
    ::close(tcp);
    // Both sockets are already closed here, so the port is only free, not reserved.
    if (ok) return ntohs(address.sin_port);
  }
  return 0;
}

pid_t spawn_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::filesystem::path& work, const std::filesystem::path& log) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_copy = args;
  // The copies own the bytes that argv and envp point at, and they live until exec. Both arrays
  // end in nullptr, as execvpe expects.
  std::vector<std::string> env_copy = env;
  std::vector<char*> argv;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_path = log.string();
  const std::string work_path = work.string();
  // Read before the fork so the child can tell whether it has since been reparented.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  // The parent gets the child's pid here, or -1 when fork failed.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come, so the child exits at
  // once.
  if (::getppid() != parent) ::_exit(127);
  // When the log cannot be opened, the child keeps the parent's stdout and stderr.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (::chdir(work_path.c_str()) != 0) ::_exit(127);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// This is false while the child runs, and also when waitpid fails, for example on a pid that was
// already reaped.
bool process_exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

void stop_process(pid_t pid) {
  // kill with 0 would signal the whole process group and kill with -1 every permitted process, so
  // those pids are refused.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto give_up = std::chrono::steady_clock::now() + 5s;
  // Polls every 10 ms, so about 500 checks happen before SIGKILL.
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace test_support
