#include "tests/support/unaccepted_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test_support {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// True once the listener's accept queue holds as many connections as it may: from then on the
// kernel drops every SYN that comes.
bool queue_full(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) fail("getsockopt");
  return info.tcpi_unacked > info.tcpi_sacked;  // on a listener: queued, and the backlog
}

// Whether the kernel answers a SYN that finds the listener's backlog full with a cookie (the
// setting is missing where cookies are not built in).
bool syn_cookies() {
  std::ifstream setting("/proc/sys/net/ipv4/tcp_syncookies");
  int value = 0;
  setting >> value;
  return value != 0;
}

}  // namespace

UnacceptedListener::UnacceptedListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener_, 0) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  // Without SYN cookies, a listener whose backlog is 0 drops every SYN: nothing to fill.
  if (!syn_cookies()) return;
  // Else the first connect is queued and fills the queue, and the kernel drops every SYN after
  // it. It is queued once the kernel has handled the connect's last ACK, which may be a moment
  // after the connect itself completed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket");
  fillers_.push_back(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    fail("connect");
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!queue_full(listener_)) {
    if (std::chrono::steady_clock::now() >= give_up)
      throw std::runtime_error("the listener's backlog never filled");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

UnacceptedListener::~UnacceptedListener() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace test_support
