// ngtcp2's example HTTP/3 server (gtlsserver) on loopback with its frame log, for what Caddy
// cannot show: the frames a client sends. It serves the files of a folder (it ignores Range)
// with the test certificate. Start it from the test's main thread, like Caddy.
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

class ExampleQuicServer {
 public:
  // `max_streams_uni` below 3 leaves a client no room for HTTP/3's own streams. The error holds
  // the server's log.
  static base::Result<std::unique_ptr<ExampleQuicServer>, std::string> start(
      const std::filesystem::path& site, int max_streams_uni = 100);
  ~ExampleQuicServer();
  ExampleQuicServer(const ExampleQuicServer&) = delete;
  ExampleQuicServer& operator=(const ExampleQuicServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Its log so far: one line per frame sent ("frm tx") and received ("frm rx").
  std::string log() const;
  // The events of its qlog so far, every connection's, in the order each file has them: what it
  // saw of its peers, transport parameters ("transport:parameters_set", "owner" "remote") and
  // frames ("transport:packet_received") with their times in milliseconds.
  std::vector<boost::json::object> qlog() const;

 private:
  ExampleQuicServer() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
