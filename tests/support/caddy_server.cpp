#include "tests/support/caddy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/pki.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// A port free on 127.0.0.1 for both TCP and UDP right now. Another process may take it before
// Caddy binds it; start() then tries another.
std::uint16_t free_port() {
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
    if (ok) return ntohs(address.sin_port);
  }
  return 0;
}

bool answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string caddyfile(const std::filesystem::path& dir, const std::filesystem::path& site, std::uint16_t port) {
  const TestPki& pki = test_pki();
  std::string root = std::filesystem::absolute(site).string();
  std::string p = std::to_string(port);
  // handle blocks are exclusive and tried most specific first, so the fixed routes win over the
  // files. http_port 0 keeps Caddy off port 80.
  return "{\n"
         "\tadmin off\n"
         "\tskip_install_trust\n"
         "\tauto_https disable_redirects\n"
         "\thttp_port 0\n"
         "\tstorage file_system " + (dir / "storage").string() + "\n"
         "\tdefault_sni localhost\n"
         "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n"
         "\tlog {\n\t\toutput stderr\n\t\tlevel INFO\n\t}\n"
         "}\n"
         "https://:" + p + " {\n"
         "\tbind 127.0.0.1\n"
         "\ttls " + pki.server_cert + " " + pki.server_key + " {\n"
         "\t\tcurves x25519 secp256r1 secp384r1\n"
         "\t}\n"
         "\tlog {\n\t\toutput stderr\n\t}\n"
         "\thandle /status/401 {\n\t\trespond \"unauthorized\" 401\n\t}\n"
         "\thandle /status/404 {\n\t\trespond \"not found\" 404\n\t}\n"
         "\thandle /status/500 {\n\t\trespond \"server error\" 500\n\t}\n"
         "\thandle /redirect {\n\t\tredir * /redirected 302\n\t}\n"
         "\thandle_path /norange/* {\n"
         "\t\trequest_header -Range\n"
         "\t\troot * \"" + root + "\"\n"
         "\t\tfile_server\n"
         "\t}\n"
         "\thandle {\n"
         "\t\troot * \"" + root + "\"\n"
         "\t\tfile_server\n"
         "\t}\n"
         "}\n";
}

// Starts caddy with its own environment; its output goes to `log`.
pid_t spawn(const std::filesystem::path& dir, const std::filesystem::path& log) {
  std::string home = "HOME=" + dir.string();
  std::string data = "XDG_DATA_HOME=" + (dir / "data").string();
  std::string config = "XDG_CONFIG_HOME=" + (dir / "config").string();
  const char* path_value = std::getenv("PATH");
  std::string path = std::string("PATH=") + (path_value ? path_value : "/usr/bin:/bin");
  std::vector<char*> env = {home.data(), data.data(), config.data(), path.data(), nullptr};
  std::string file = (dir / "Caddyfile").string();
  std::vector<const char*> args = {"caddy", "run", "--config", file.c_str(), "--adapter", "caddyfile", nullptr};
  std::string log_path = log.string();
  std::string work = dir.string();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no Caddy outlives a crashed test
  if (::getppid() != parent) ::_exit(127);
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (::chdir(work.c_str()) != 0) ::_exit(127);
  ::execvpe("caddy", const_cast<char* const*>(args.data()), env.data());
  ::_exit(127);
}

}  // namespace

base::Result<std::unique_ptr<CaddyServer>, std::string> CaddyServer::start(const std::filesystem::path& site) {
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<CaddyServer> server(new CaddyServer());
    std::filesystem::create_directories(server->dir_.path() / "data");
    std::filesystem::create_directories(server->dir_.path() / "config");
    server->port_ = free_port();
    if (server->port_ == 0) return base::unexpected(std::string("no free port on 127.0.0.1"));
    write_file(server->dir_.path() / "Caddyfile", caddyfile(server->dir_.path(), site, server->port_));
    server->pid_ = spawn(server->dir_.path(), server->dir_.path() / "caddy.log");
    if (server->pid_ < 0) return base::unexpected(std::string("fork failed"));

    auto give_up = std::chrono::steady_clock::now() + 20s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
        server->pid_ = -1;
        exited = true;
        break;
      }
      if (server->logs().find("serving initial configuration") != std::string::npos && answers(server->port_)) {
        return server;
      }
      std::this_thread::sleep_for(20ms);
    }
    why = server->logs();
    if (!exited || why.find("address already in use") == std::string::npos) {
      return base::unexpected(exited ? "caddy exited:\n" + why : "caddy did not start in time:\n" + why);
    }
    // Someone took the port between the probe and Caddy's bind: try another.
  }
  return base::unexpected("caddy found no free port:\n" + why);
}

CaddyServer::~CaddyServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string CaddyServer::logs() const { return read_file(dir_.path() / "caddy.log"); }

}  // namespace test_support
