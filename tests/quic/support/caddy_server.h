// A real HTTP/3 peer for tests and benchmarks: Caddy on loopback with its own test CA, in a temp
// folder, on an ephemeral port, plus a stalling HTTP/1.1 upstream that Caddy proxies /stall/* to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quic_test {

// An HTTP/1.1 server on loopback for the /stall/ routes:
//   /stall/head  never answers;
//   /stall/body  sends a head announcing 1000 bytes and 10 of them, then nothing more.
// Connections stay open until the server is stopped.
class StallingUpstream {
 public:
  StallingUpstream();
  ~StallingUpstream();
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> connections_;
};

class CaddyServer {
 public:
  static constexpr const char* kName = "zentrova.art";

  // Starts Caddy; fails the calling test (and leaves ok() false) when it does not come up.
  CaddyServer();
  ~CaddyServer();
  CaddyServer(const CaddyServer&) = delete;
  CaddyServer& operator=(const CaddyServer&) = delete;

  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other-ca.pem"; }
  std::filesystem::path www() const { return dir_ / "www"; }
  // Writes `bytes` as www/<name>.
  void put_file(const std::string& name, const std::string& bytes) const;
  // The access log's entries so far (JSON, one request each).
  std::vector<std::string> access_log() const;

 private:
  bool start_once();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<StallingUpstream> upstream_;
};

// ngtcp2's example HTTP/3 server (gtlsserver) with its frame log, for what Caddy cannot show:
// the frames a client sends. Serves files from `www` of the Caddy fixture's folder layout.
class ExampleQuicServer {
 public:
  // `max_streams_uni` below 3 leaves a client no room for HTTP/3's own streams.
  ExampleQuicServer(const std::filesystem::path& dir, int max_streams_uni = 100);
  ~ExampleQuicServer();
  ExampleQuicServer(const ExampleQuicServer&) = delete;
  ExampleQuicServer& operator=(const ExampleQuicServer&) = delete;

  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Pseudo-random bytes, so that a misplaced range or a lost block shows.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace quic_test
