// A page channel: a one-way stream of JSON messages from native code to one page. The page creates
// it and passes it as a command argument; native code reads it with arg_channel (trellis/invoke.h).
// send() may be called from any thread; messages reach the page in the order of the sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace trellis {

namespace detail {
class ChannelHub;
}

class Channel {
 public:
  // Hands one JSON text to the page. False when it was not accepted: the text is not JSON, the
  // page that created the channel has navigated away, or its web view or the application is gone.
  bool send(std::string json_text) const;

  std::uint64_t id() const { return id_; }
  const std::string& webview_label() const { return webview_; }

 private:
  friend class detail::ChannelHub;
  Channel(std::shared_ptr<detail::ChannelHub> hub, std::string webview, std::uint64_t generation,
          std::uint64_t id)
      : hub_(std::move(hub)), webview_(std::move(webview)), generation_(generation), id_(id) {}
  std::shared_ptr<detail::ChannelHub> hub_;
  std::string webview_;
  std::uint64_t generation_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace trellis
