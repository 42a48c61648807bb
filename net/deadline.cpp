/*
 * Keeps one timer armed no later than the current limit: start re-arms only for an earlier limit,
 * and fired either re-arms for the limit now set or runs the expiry action. Generation numbers
 * make superseded waits do nothing.
 */
#include "net/deadline.h"

#include <utility>

namespace net {

std::shared_ptr<Deadline> Deadline::make(const boost::asio::any_io_executor& executor, std::function<void()> expire) {
  return std::shared_ptr<Deadline>(new Deadline(executor, std::move(expire)));
}

void Deadline::start(Clock::time_point at) {
  at_ = at;
  expired_ = false;
  // A later limit waits for the pending firing, which then re-arms.
  if (at < armed_) arm(at);
}

bool Deadline::stop() {
  at_ = kNever;
  return std::exchange(expired_, false);
}

void Deadline::rest() {
  at_ = kNever;
  armed_ = kNever;
  ++generation_;
  timer_.cancel();
}

void Deadline::detach() {
  expire_ = nullptr;
  rest();
}

void Deadline::arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation = ++generation_](boost::system::error_code ec) {
    // A wait from an older arm or rest is ignored even if it completed without error.
    if (!ec && generation == self->generation_) self->fired();
  });
}

void Deadline::fired() {
  armed_ = kNever;
  if (at_ == kNever || !expire_) return;
  if (Clock::now() < at_) {
    arm(at_);
    return;
  }
  expired_ = true;
  expire_();
}

}  // namespace net
