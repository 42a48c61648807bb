// A loopback port where a TCP connect neither succeeds nor fails: a listener that never accepts,
// with its backlog filled, so the kernel drops further SYNs and the connect waits. Stands in for
// a black-holed address without root or a network.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

class UnacceptedListener {
 public:
  UnacceptedListener();
  ~UnacceptedListener();
  UnacceptedListener(const UnacceptedListener&) = delete;
  UnacceptedListener& operator=(const UnacceptedListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
