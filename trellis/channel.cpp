/*
 * Page channels carry JSON from native code to one page. A Channel holds its hub, its web view
 * label, the page generation it was created for and its id. ChannelHub::send checks that the text
 * parses and that the web view still shows that generation, numbers the message per channel, keeps
 * it inline or stores it for later fetching by size, and posts delivery to the main thread.
 * deliver checks the generation again, so a page that navigated away in between gets nothing.
 * open_page resets a web view's state under a new generation, which ends every older channel at
 * once.
 */
#include "trellis/channel.h"

#include "trellis/channel_hub.h"

#include <boost/json/parse.hpp>

namespace trellis {

// A moved-from Channel has a null hub and returns false without sending.
bool Channel::send(std::string json_text) const {
  return hub_ && hub_->send(*this, std::move(json_text));
}

namespace detail {

std::uint64_t ChannelHub::open_page(std::string_view webview) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview);
  // The whole Page is replaced, dropping the earlier page's message counters and any large
  // messages it never collected.
  if (it == pages_.end()) it = pages_.emplace(std::string(webview), Page{}).first;
  it->second = Page{};
  // One counter across all web views, starting at 1: the first page opened gets 1, the next page
  // in any web view gets 2.
  it->second.generation = next_generation_++;
  return it->second.generation;
}

void ChannelHub::close_webview(std::string_view webview) {
  std::lock_guard lock(mutex_);
  if (auto it = pages_.find(webview); it != pages_.end()) pages_.erase(it);
}

void ChannelHub::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pages_.clear();
}

// 0 means no page, since next_generation_ starts at 1 and never hands out 0.
std::uint64_t ChannelHub::generation(std::string_view webview) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview);
  return it == pages_.end() ? 0 : it->second.generation;
}

Channel ChannelHub::channel(std::string webview, std::uint64_t generation, std::uint64_t id) {
  return Channel(shared_from_this(), std::move(webview), generation, id);
}

bool ChannelHub::send(const Channel& channel, std::string json_text) {
  // The text goes into a script as a JS expression, so it must be JSON and nothing else.
  boost::system::error_code ec;
  // Parsing happens before the lock is taken, so a large text does not hold up other threads.
  boost::json::parse(json_text, ec);
  if (ec) return false;

  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto it = pages_.find(channel.webview_);
  if (it == pages_.end() || it->second.generation != channel.generation_) return false;
  Page& page = it->second;
  ChannelDelivery delivery;
  delivery.channel_id = channel.id_;
  // The first message of a channel gets index 0, the counter's default in the map.
  delivery.index = page.next_index[channel.id_]++;
  // With the 8 KiB limit, 8192 bytes go inline and 8193 bytes are stored under a new fetch id.
  if (json_text.size() <= kInlineChannelLimit) {
    delivery.json_text = std::move(json_text);
  } else {
    delivery.fetch_id = next_fetch_id_++;
    page.large.emplace(delivery.fetch_id, std::move(json_text));
  }
  // Posting under the lock keeps the main thread's order equal to the order of the sends.
  host_->post_to_main([self = shared_from_this(), webview = channel.webview_,
                       generation = channel.generation_, delivery = std::move(delivery)] {
    self->deliver(webview, generation, delivery);
  });
  return true;
}

// The lock covers only the check and is released before the host call.
void ChannelHub::deliver(const std::string& webview, std::uint64_t generation,
                         const ChannelDelivery& delivery) {
  {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(webview);
    // The page navigated away between the send and now: its successor must not see the message.
    if (closed_ || it == pages_.end() || it->second.generation != generation) return;
  }
  host_->deliver_channel_message(webview, delivery);
}

// Each stored message can be taken once; a second take, or a take after open_page or
// close_webview, returns nullopt.
std::optional<std::string> ChannelHub::take_large(std::string_view webview,
                                                  std::uint64_t fetch_id) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(webview);
  if (it == pages_.end()) return std::nullopt;
  auto m = it->second.large.find(fetch_id);
  if (m == it->second.large.end()) return std::nullopt;
  std::string text = std::move(m->second);
  it->second.large.erase(m);
  return text;
}

}  // namespace detail
}  // namespace trellis
