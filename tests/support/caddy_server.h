// Caddy as a real HTTPS peer on loopback: HTTP/1.1, HTTP/2 and HTTP/3 on one ephemeral port
// of 127.0.0.1 (TCP and UDP), the test certificate, a folder of files (Range honoured), and
// fixed routes for faults:
//   /status/401, /status/404, /status/500   that status with a short text body
//   /redirect                               302 to /redirected (not served: following it is a 404)
//   /norange/<file>                          <file> with the Range header removed (200, whole body)
//   /length/<name>                           "hello world!" under a Content-Length of Caddy's own
//                                            (see length_routes)
// plus, on request, paths passed on to an HTTPS server of the test's own (a scripted server
// that stalls, say), for what Caddy will not do itself over HTTP/3.
// It runs with its own HOME and XDG folders, the admin endpoint off and skip_install_trust, so
// it touches nothing outside its temporary folder. Start it from the test's main thread: it is
// killed when the thread that started it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <sys/types.h>

#include "base/result.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// Requests whose path matches `path` ("/stall/*") go to https://127.0.0.1:<port>, a server with
// the test certificate; its answer is passed on as it arrives, without buffering. With
// `http3_only`, `path` is a prefix ("/h3-stall/*") that is taken off: requests over HTTP/3 go to
// the server, all others get the site's file at the rest of the path.
struct ProxyRoute {
  std::string path;
  std::uint16_t port = 0;
  bool http3_only = false;
};

class CaddyServer {
 public:
  // Starts Caddy serving `site` and waits until it answers; the error holds Caddy's log.
  static base::Result<std::unique_ptr<CaddyServer>, std::string> start(
      const std::filesystem::path& site, const std::vector<ProxyRoute>& proxies = {});
  ~CaddyServer();
  CaddyServer(const CaddyServer&) = delete;
  CaddyServer& operator=(const CaddyServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything Caddy logged so far (JSON lines, access log included), for failure messages.
  std::string logs() const;
  // The "request" object of each access-log entry so far, oldest first. Caddy logs a request
  // once it has answered it.
  std::vector<boost::json::object> requests() const;

 private:
  CaddyServer() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
