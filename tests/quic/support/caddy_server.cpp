/*
 * Runs real servers for the QUIC tests as child processes, with their files in a temporary folder.
 * CaddyServer makes the folder, runs the fixture CA script, and starts a StallingUpstream thread
 * server whose port goes into the Caddyfile. It then spawns Caddy and polls its TCP port until it
 * accepts. ExampleQuicServer spawns gtlsserver in the same way. free_port's answer can be taken
 * before the child binds it, so both retry start-up up to three times with a fresh port.
 * stop_process ends each child with SIGTERM, then SIGKILL, and CaddyServer's destructor stops
 * Caddy before the upstream, then deletes the folder.
 */
#include "tests/quic/support/caddy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace quic_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port free on 127.0.0.1 for both TCP and UDP at the moment of asking.
std::uint16_t free_port() {
  // Up to 20 tries; after that it returns 0, which callers pass on as the port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in addr makes bind pick an ephemeral port, and getsockname writes the chosen one back
    // into addr.
    socklen_t len = sizeof addr;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The same port is then tried for UDP, since the HTTP/3 servers need it on both protocols; the
    // TCP socket stays open during this so the kernel cannot hand that port out elsewhere.
    const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(udp);
    ::close(tcp);
    // Both sockets are closed before returning, so the port is only free "at the moment of
    // asking"; start_once and ExampleQuicServer retry when another process takes it first.
    if (udp_free) return ntohs(addr.sin_port);
  }
  return 0;
}

bool tcp_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A blocking connect on loopback succeeds only once something listens on the port, which is how
  // start_once learns Caddy is up.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Streams the whole buffer in one step, so binary content comes back byte for byte.
  out << in.rdbuf();
  return out.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Searching resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again and the loop ends.
    at += to.size();
  }
}

// Starts `args` with `env`, stdout and stderr appended to `out`; the pid, or -1.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& out) {
  // argv and envp point into the by-value copies `args` and `env`, which outlive the posix_spawnp
  // call that reads them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's fd 1 is the output file, opened in append mode so successive attempts add to the
  // same log.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Duplicating fd 1 onto fd 2 sends stderr into the same file, in order with stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The child gets only `env`, not this process's environment.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL after a grace period.
void stop_process(pid_t& pid) {
  // A pid of -1 from a failed or already stopped child makes this a no-op, so calling it twice is
  // harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // waitpid returns 0 while the child still runs, and nonzero once it has been reaped or on error;
  // polling every 20 ms bounds the wait at about 5 s.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Cleared by reference so that ok() turns false and later calls do nothing.
  pid = -1;
}

}  // namespace

// ---- StallingUpstream ---------------------------------------------------------------------

StallingUpstream::StallingUpstream() {
  // Binds to an ephemeral loopback port, the same way free_port does, and reads it back for
  // port().
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 64);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_ and listener_ are set, because it uses both.
  acceptor_ = std::thread([this] { accept_loop(); });
}

StallingUpstream::~StallingUpstream() {
  // Raised before the listener shuts down, so an accept that returns now closes its connection
  // instead of serving it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joining the acceptor first means nothing else appends to connections_ or workers_, which are
  // unguarded, while the loops below walk them.
  acceptor_.join();
  ::close(listener_);
  // Shutting each connection down ends the blocking recv in its worker; the fds are closed only
  // after the joins, so a number cannot be reused while a worker still reads it.
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : workers_) t.join();
  for (int fd : connections_) ::close(fd);
}

void StallingUpstream::accept_loop() {
  for (;;) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    // An error from accept, including the one caused by the destructor's shutdown, ends the loop.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StallingUpstream::serve(int fd) {
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the request head; a peer that closes or errors first just
  // ends the worker.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // Only a request line with this path gets a reply: a head promising 1000 bytes followed by 10 of
  // them. Every other path, /stall/head included, gets nothing, so Caddy waits for the head.
  if (request.find(" /stall/body") != std::string::npos) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: application/octet-stream\r\n\r\n"
        "0123456789";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  // Hold the connection until the peer goes or the server stops.
  while (!stopping_ && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// ---- CaddyServer --------------------------------------------------------------------------

CaddyServer::CaddyServer() {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/pelm-quic-caddy.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directories(dir_ / "www");
  fs::create_directories(dir_ / "home");
  const std::string ca = std::string(PELM_QUIC_FIXTURES) + "/make-test-ca.sh " + dir_.string() +
                         " " + kName;
  // The script writes the CA files in dir_ (ca_file, other_ca_file, and the server key and
  // certificate the Caddyfile uses); on failure the constructor returns with pid_ at -1 and no
  // upstream, so ok() is false.
  if (std::system(ca.c_str()) != 0) {
    ADD_FAILURE() << "make-test-ca.sh failed";
    return;
  }
  // Made before start_once, which writes its port into the Caddyfile.
  upstream_ = std::make_unique<StallingUpstream>();
  for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
    // A failed attempt may leave a running Caddy (timeout) in pid_; stopping it frees the way for
    // the next attempt on a new port.
    if (!start_once()) stop_process(pid_);
  }
  if (!ok()) ADD_FAILURE() << "Caddy did not start; see " << (dir_ / "caddy.out").string();
}

CaddyServer::~CaddyServer() {
  // Caddy goes first so it no longer proxies to the upstream when the upstream shuts down.
  stop_process(pid_);
  upstream_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool CaddyServer::start_once() {
  // A new port on each attempt, because the usual reason for a failed start is that the previous
  // port was taken.
  port_ = free_port();
  std::string config = read_file(fs::path(PELM_QUIC_FIXTURES) / "Caddyfile.in");
  replace_all(config, "@DIR@", dir_.string());
  replace_all(config, "@PORT@", std::to_string(port_));
  replace_all(config, "@NAME@", kName);
  replace_all(config, "@UPSTREAM@", std::to_string(upstream_->port()));
  {
    // The inner scope closes the temporary stream, flushing the file before Caddy reads it.
    std::ofstream(dir_ / "Caddyfile") << config;
  }
  // HOME and the XDG folders point into dir_, so Caddy's data and config stay in the folder and
  // are deleted with it.
  const std::string home = (dir_ / "home").string();
  const pid_t pid = spawn({"caddy", "run", "--config", (dir_ / "Caddyfile").string(), "--adapter",
                           "caddyfile"},
                          {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                           "XDG_CONFIG_HOME=" + home + "/config", "PATH=/usr/bin:/bin"},
                          (dir_ / "caddy.out").string());
  if (pid <= 0) return false;
  pid_ = pid;
  // Polls every 50 ms for up to 15 s; on timeout pid_ stays set, and the constructor stops that
  // process.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited: most likely the port was taken meanwhile
      return false;
    }
    // Caddy's HTTP/3 listener is UDP, which this connect cannot test; only TCP readiness is
    // checked.
    if (tcp_accepts(port_)) {
      // The UDP listener comes up with the TCP one; give it a moment.
      std::this_thread::sleep_for(200ms);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void CaddyServer::put_file(const std::string& name, const std::string& bytes) const {
  // Binary mode writes `bytes` unchanged; an existing file of that name is overwritten.
  std::ofstream(www() / name, std::ios::binary) << bytes;
}

std::vector<std::string> CaddyServer::access_log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "caddy.log");
  // Reads the log file in dir_ and keeps only lines from the access logger; a missing file gives
  // an empty list.
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"logger\":\"http.log.access") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// ---- ExampleQuicServer -------------------------------------------------------------------

ExampleQuicServer::ExampleQuicServer(const fs::path& dir, int max_streams_uni) {
  // Each attempt takes a new port and its own log file named after it, so a failed attempt's log
  // is kept.
  for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
    port_ = free_port();
    log_ = dir / ("gtlsserver-" + std::to_string(port_) + ".log");
    pid_ = spawn({"gtlsserver", "--no-quic-dump", "--no-http-dump",
                  "--max-streams-uni=" + std::to_string(max_streams_uni),
                  "--htdocs=" + (dir / "www").string(), "127.0.0.1", std::to_string(port_),
                  (dir / "server.key").string(), (dir / "server.pem").string()},
                 {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"}, log_.string());
    // It binds before it logs anything; give it a moment, then make sure it is still there.
    std::this_thread::sleep_for(200ms);
    int status = 0;
    // An exit within the 200 ms pause, usually a taken port, clears pid_ and makes the loop retry.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  }
  if (!ok()) ADD_FAILURE() << "gtlsserver did not start; see " << log_.string();
}

ExampleQuicServer::~ExampleQuicServer() { stop_process(pid_); }

// Read fresh on each call, so it holds everything gtlsserver has logged so far.
std::string ExampleQuicServer::log() const { return read_file(log_); }

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // With seed 0 the state starts at 1, not 0, a state xorshift would never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  // Each byte is the low 8 bits of a 32-bit xorshift step (shifts 13, 17, 5). The output depends
  // only on the seed, so pattern_bytes(5) equals the first 5 bytes of pattern_bytes(10).
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace quic_test
