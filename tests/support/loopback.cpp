#include "tests/support/loopback.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

LoopbackResolver loopback_resolver(std::uint16_t server_port) {
  return [server_port](std::string_view host, std::uint16_t port) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(host), ec);
    if (!ec) return std::vector<ip::tcp::endpoint>{{address, port}};
    return std::vector<ip::tcp::endpoint>{{ip::make_address_v4("127.0.0.1"), server_port}};
  };
}

namespace {

// One IPv4 socket of /proc/net/tcp or /proc/net/udp.
struct KernelSocket {
  std::string local;  // "0100007F:1F90": 127.0.0.1:8080 as the kernel prints it
  std::string remote;
  unsigned state = 0;
  unsigned long unsent = 0;  // TCP: sent and not yet acknowledged
  unsigned long unread = 0;
  unsigned long inode = 0;
};

std::string loopback_text(std::uint16_t port) {
  char text[16];
  // The port is padded to four uppercase hex digits as the kernel prints it. For example, port 443
  // gives "0100007F:01BB".
  std::snprintf(text, sizeof text, "0100007F:%04X", port);
  return text;
}

std::vector<KernelSocket> kernel_sockets(const char* table) {
  std::vector<KernelSocket> sockets;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, uid, timeout;
    KernelSocket s;
    // state and the queues are hex in the table, while uid, timeout and inode are decimal, hence
    // the switch back. The queue pair and the timer fields are kept as text.
    fields >> slot >> s.local >> s.remote >> std::hex >> s.state >> queues >> timer >>
        retransmits >> std::dec >> uid >> timeout >> s.inode;
    // Rows that do not parse completely are skipped.
    if (!fields) continue;
    auto colon = queues.find(':');
    if (colon != std::string::npos) {
      // tx_queue comes before the colon and rx_queue after it, both in hex.
      s.unsent = std::stoul(queues.substr(0, colon), nullptr, 16);
      s.unread = std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    sockets.push_back(std::move(s));
  }
  return sockets;
}

// The value the kernel prints as state 01.
constexpr unsigned kEstablished = 1;

}  // namespace

std::optional<TcpEnd> tcp_end(std::uint16_t port, std::uint16_t peer) {
  const std::string local = loopback_text(port);
  const std::string remote = loopback_text(peer);
  for (const auto& s : kernel_sockets("/proc/net/tcp")) {
    // The first match wins. Swapping `port` and `peer` selects the other end of the same
    // connection.
    if (s.local == local && s.remote == remote) {
      return TcpEnd{
          .established = s.state == kEstablished, .unacknowledged = s.unsent, .unread = s.unread};
    }
  }
  return std::nullopt;
}

bool wait_until_unread(std::uint16_t port, std::uint16_t peer, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto end = tcp_end(port, peer);
    // A connection that has disappeared ends the wait with false.
    if (!end) return false;
    // Bytes waiting, or any state past established (for example after the peer's FIN), ends the
    // wait with true.
    if (end->unread > 0 || !end->established) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool holds_udp_port(pid_t pid, std::uint16_t port) {
  const std::string local = loopback_text(port);
  std::vector<std::string> wanted;
  for (const auto& s : kernel_sockets("/proc/net/udp")) {
    // A process's fd links name its sockets as "socket:[inode]", so the inodes found here are
    // turned into that text.
    if (s.local == local) wanted.push_back("socket:[" + std::to_string(s.inode) + "]");
  }
  if (wanted.empty()) return false;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    for (const auto& w : wanted) {
      if (target == w) return true;
    }
  }
  return false;
}

}  // namespace test_support
