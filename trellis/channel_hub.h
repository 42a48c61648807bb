// Private to trellis. The state behind page channels: per web view the page now shown (its
// generation), the next message index of each channel, and large messages waiting to be
// collected. send() runs on any thread; everything else on the main thread.
#pragma once

#include "trellis/channel.h"
#include "trellis/host.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trellis::detail {

// Messages above this size are collected by the page instead of being passed in a script.
inline constexpr std::size_t kInlineChannelLimit = 8 * 1024;

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  explicit ChannelHub(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // A new page in the web view (created, or started loading): the channels of the earlier page
  // end. Returns the new page's generation.
  std::uint64_t open_page(std::string_view webview);
  void close_webview(std::string_view webview);
  // The application ended: no channel accepts messages any more.
  void close_all();
  std::uint64_t generation(std::string_view webview) const;

  Channel channel(std::string webview, std::uint64_t generation, std::uint64_t id);
  bool send(const Channel& channel, std::string json_text);
  // A large message of the page now shown in the web view, removed once collected.
  std::optional<std::string> take_large(std::string_view webview, std::uint64_t fetch_id);

 private:
  struct Page {
    std::uint64_t generation = 0;
    std::map<std::uint64_t, std::uint64_t> next_index;  // by channel id
    std::map<std::uint64_t, std::string> large;          // by fetch id
  };
  void deliver(const std::string& webview, std::uint64_t generation,
               const ChannelDelivery& delivery);

  std::shared_ptr<Host> host_;
  mutable std::mutex mutex_;
  std::map<std::string, Page, std::less<>> pages_;
  std::uint64_t next_generation_ = 1;
  std::uint64_t next_fetch_id_ = 1;
  bool closed_ = false;
};

}  // namespace trellis::detail
