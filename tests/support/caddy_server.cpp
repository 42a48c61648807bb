/*
 * Runs Caddy on loopback for HTTP tests and reads its log back. start picks a free port and writes
 * a Caddyfile of fixed status, redirect and Content-Length routes, any proxy routes and
 * file-serving routes. It then spawns Caddy in the server's temporary folder and polls until the
 * log reports serving and the port accepts a TCP connection. If Caddy exits because the port was
 * taken meanwhile, start tries again with a new server, up to five times. The destructor stops the
 * process, and logs and requests read the log file Caddy writes into that folder.
 */
#include "tests/support/caddy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "tests/support/child_process.h"
#include "tests/support/pki.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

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

// Each route becomes one handle block. With http3_only, handle_path strips the prefix, a protocol
// matcher sends only HTTP/3 upstream, and file_server answers every other request. Upstream TLS
// trusts the test CA and checks the name localhost, because the backend is addressed by IP.
std::string proxy_routes(const std::vector<ProxyRoute>& proxies, const TestPki& pki, const std::string& root) {
  std::string routes;
  for (const ProxyRoute& proxy : proxies) {
    // flush_interval -1 passes every byte on at once: a stall upstream is a stall here.
    routes += proxy.http3_only ? "\thandle_path " + proxy.path + " {\n\t\t@h3 protocol http/3\n"
                               : "\thandle " + proxy.path + " {\n";
    routes += std::string("\t\treverse_proxy ") + (proxy.http3_only ? "@h3 " : "") + "https://127.0.0.1:" +
              std::to_string(proxy.port) + " {\n"
              "\t\t\tflush_interval -1\n"
              "\t\t\ttransport http {\n"
              "\t\t\t\ttls_trusted_ca_certs " + pki.ca_cert + "\n"
              "\t\t\t\ttls_server_name localhost\n"
              "\t\t\t}\n"
              "\t\t}\n";
    if (proxy.http3_only) routes += "\t\troot * \"" + root + "\"\n\t\tfile_server\n";
    routes += "\t}\n";
  }
  return routes;
}

// /length/<name>: "hello world!" (12 bytes) under a Content-Length field the handler sets itself.
std::string length_routes() {
  // Each value is sent verbatim as Content-Length: "max" is the largest 64-bit unsigned value,
  // "over" is one above it, and "twice" sends the field two times.
  const std::pair<const char*, std::vector<const char*>> lengths[] = {
      {"plain", {"12"}},
      {"plus", {"+12"}},
      {"space", {"1 2"}},
      {"minus", {"-1"}},
      {"max", {"18446744073709551615"}},
      {"over", {"18446744073709551616"}},
      {"eight-bit", {"12\xc3\xa9"}},
      {"twice", {"12", "12"}},
  };
  std::string routes;
  for (const auto& [name, values] : lengths) {
    routes += std::string("\thandle /length/") + name + " {\n";
    bool first = true;
    for (const char* value : values) {
      // The "+" prefix adds the second value as another header field instead of replacing the
      // first.
      routes += std::string("\t\theader ") + (first ? "" : "+") + "Content-Length \"" + value + "\"\n";
      first = false;
    }
    routes += "\t\trespond \"hello world!\" 200\n\t}\n";
  }
  return routes;
}

std::string caddyfile(const std::filesystem::path& dir, const std::filesystem::path& site, std::uint16_t port,
                      const std::vector<ProxyRoute>& proxies) {
  const TestPki& pki = test_pki();
  // The site path is made absolute, so the root in the Caddyfile does not depend on Caddy's
  // working folder.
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
         "\thandle /redirect {\n\t\tredir * /redirected 302\n\t}\n" + length_routes() +
         proxy_routes(proxies, pki, root) +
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
  // Caddy's environment holds only these variables; PATH is passed on, falling back to
  // /usr/bin:/bin when unset.
  const char* path_value = std::getenv("PATH");
  return spawn_process({"caddy", "run", "--config", (dir / "Caddyfile").string(), "--adapter", "caddyfile"},
                       {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                        std::string("PATH=") + (path_value ? path_value : "/usr/bin:/bin")},
                       dir, log);
}

}  // namespace

base::Result<std::unique_ptr<CaddyServer>, std::string> CaddyServer::start(
    const std::filesystem::path& site, const std::vector<ProxyRoute>& proxies) {
  std::string why;
  // Up to five attempts, each with a new server object and so its own folder and its own probed
  // port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<CaddyServer> server(new CaddyServer());
    std::filesystem::create_directories(server->dir_.path() / "data");
    std::filesystem::create_directories(server->dir_.path() / "config");
    server->port_ = free_port();
    // A zero port means none was found; this is not retried.
    if (server->port_ == 0) return base::unexpected(std::string("no free port on 127.0.0.1"));
    write_file(server->dir_.path() / "Caddyfile", caddyfile(server->dir_.path(), site, server->port_, proxies));
    server->pid_ = spawn(server->dir_.path(), server->dir_.path() / "caddy.log");
    if (server->pid_ < 0) return base::unexpected(std::string("fork failed"));

    // Far beyond the second or so it takes on a busy machine; only a Caddy that hangs meets it.
    auto give_up = std::chrono::steady_clock::now() + 60s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < give_up) {
      if (process_exited(server->pid_)) {
        // pid_ -1 records that no process remains for the destructor to pass on.
        server->pid_ = -1;
        exited = true;
        break;
      }
      // The log line alone is not enough: the port must also accept a connection before the server
      // is handed out.
      if (server->logs().find("serving initial configuration") != std::string::npos && answers(server->port_)) {
        return server;
      }
      std::this_thread::sleep_for(20ms);
    }
    why = server->logs();
    // Only an exit whose log names "address already in use" leads to another attempt; a hang or
    // any other exit returns at once with the log.
    if (!exited || why.find("address already in use") == std::string::npos) {
      return base::unexpected(exited ? "caddy exited:\n" + why : "caddy did not start in time:\n" + why);
    }
    // Someone took the port between the probe and Caddy's bind: try another.
  }
  // Reached only after five port collisions; why holds the last attempt's log.
  return base::unexpected("caddy found no free port:\n" + why);
}

CaddyServer::~CaddyServer() { stop_process(pid_); }

std::string CaddyServer::logs() const { return read_file(dir_.path() / "caddy.log"); }

// Rereads the whole log on each call, so the result holds every request logged so far, not only
// new ones.
std::vector<boost::json::object> CaddyServer::requests() const {
  std::vector<boost::json::object> found;
  std::istringstream lines(logs());
  for (std::string line; std::getline(lines, line);) {
    // Only access entries carry "msg":"handled request"; the error log names the request too.
    if (line.find("\"logger\":\"http.log.access") == std::string::npos) continue;
    boost::system::error_code ec;
    boost::json::value entry = boost::json::parse(line, ec);
    if (ec || !entry.is_object()) continue;  // a line Caddy is still writing
    if (const auto* request = entry.as_object().if_contains("request"); request && request->is_object()) {
      found.push_back(request->as_object());
    }
  }
  return found;
}

}  // namespace test_support
