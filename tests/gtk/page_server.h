// A tiny HTTP/1.1 server on 127.0.0.1 for pages of other origins than the application's own (a
// stranger's page, a development server): GET serves the files of a folder ("/" is
// "/index.html") and the fixed texts given, POST /report hands the body to a callback (on the
// server's thread). Every connection is answered once and closed.
#pragma once

#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace gtk_e2e {

class PageServer {
 public:
  struct Options {
    std::filesystem::path root;
    std::uint16_t port = 0;                         // 0: any free port
    std::map<std::string, std::string> texts = {};  // path -> body, served as JSON
    std::function<void(std::string body)> on_report = {};
  };
  // Fails when the port cannot be had.
  static base::Result<std::unique_ptr<PageServer>, std::string> start(Options options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections taken so far. Any thread.
  int connections() const { return connections_; }

 private:
  explicit PageServer(Options options) : options_(std::move(options)) {}
  void serve();
  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace gtk_e2e
