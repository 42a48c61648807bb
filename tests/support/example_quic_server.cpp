#include "tests/support/example_quic_server.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/pki.h"

namespace test_support {

using namespace std::chrono_literals;

// Far beyond the few milliseconds it takes; only a server that hangs on its way up meets it.
constexpr auto kStartLimit = 60s;

base::Result<std::unique_ptr<ExampleQuicServer>, std::string> ExampleQuicServer::start(
    const std::filesystem::path& site, int max_streams_uni) {
  const TestPki& pki = test_pki();
  const char* path_value = std::getenv("PATH");
  const std::string path = std::string("PATH=") + (path_value ? path_value : "/usr/bin:/bin");
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ExampleQuicServer> server(new ExampleQuicServer());
    server->port_ = free_port();
    if (server->port_ == 0) return base::unexpected(std::string("no free port on 127.0.0.1"));
    std::filesystem::create_directories(server->dir_.path() / "qlog");
    server->pid_ = spawn_process(
        {"gtlsserver", "--no-quic-dump", "--no-http-dump",
         "--qlog-dir=" + (server->dir_.path() / "qlog").string(),
         "--max-streams-uni=" + std::to_string(max_streams_uni),
         "--htdocs=" + std::filesystem::absolute(site).string(), "127.0.0.1",
         std::to_string(server->port_), pki.server_key, pki.server_cert},
        {path}, server->dir_.path(), server->dir_.path() / "gtlsserver.log");
    if (server->pid_ < 0) return base::unexpected(std::string("fork failed"));
    // It logs nothing until a client comes, so the sign that it is ready is its socket on the
    // port; it ends at once when someone else took the port meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
    bool bound = false;
    while (!(bound = holds_udp_port(server->pid_, server->port_)) &&
           !process_exited(server->pid_)) {
      if (std::chrono::steady_clock::now() >= give_up) {
        return base::unexpected("gtlsserver did not bind in time:\n" + server->log());
      }
      std::this_thread::sleep_for(5ms);
    }
    if (bound) return server;
    server->pid_ = -1;  // it has ended and was reaped
    why = server->log();
  }
  return base::unexpected("gtlsserver did not start:\n" + why);
}

ExampleQuicServer::~ExampleQuicServer() { stop_process(pid_); }

std::string ExampleQuicServer::log() const { return read_file(dir_.path() / "gtlsserver.log"); }

std::vector<boost::json::object> ExampleQuicServer::qlog() const {
  std::vector<boost::json::object> events;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "qlog", ec)) {
    std::istringstream lines(read_file(file.path()));
    for (std::string line; std::getline(lines, line);) {
      // JSON text sequences: each record may start with a record separator.
      if (!line.empty() && line.front() == '\x1e') line.erase(0, 1);
      boost::system::error_code parse_ec;
      boost::json::value event = boost::json::parse(line, parse_ec);
      if (!parse_ec && event.is_object() && event.as_object().contains("time")) {
        events.push_back(std::move(event.as_object()));
      }
    }
  }
  return events;
}

}  // namespace test_support
