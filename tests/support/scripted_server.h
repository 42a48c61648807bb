// An in-process HTTPS server (Asio + OpenSSL, the test certificate) whose answers are scripts,
// for what a real server will not do: stall after the head, reset mid-body, send less or more
// than it stated, chunk, trickle. It runs on a thread of its own; every request read on a
// connection is handed to the script, and the connection stays for the next request unless the
// script closed it.
//
//   test_support::ScriptedTlsServer server([](test_support::Exchange& x) -> asio::awaitable<void> {
//     co_await x.send(test_support::head(200, {{"Content-Length", "10"}}) + "12345");
//     x.reset();
//   });
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace test_support {

// One request on a scripted connection and the means to answer it.
class Exchange {
 public:
  struct Connection;
  Exchange(std::shared_ptr<Connection> connection, std::string request);

  const std::string& request() const { return request_; }  // the head, up to the empty line
  std::string target() const;                               // "/path?query" of the request line
  // The value of a request field (name compared without case), empty when it is absent.
  std::string header(std::string_view name) const;
  // The client's port: its end of the connection is 127.0.0.1:peer_port().
  std::uint16_t peer_port() const;

  // Writes bytes; a failure (the client went away) is ignored.
  boost::asio::awaitable<void> send(std::string bytes);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
  // Waits until the client has read everything sent so far off its socket (or either end has
  // gone): a reset that came earlier would make its kernel discard what it had not read.
  boost::asio::awaitable<void> read_by_client();
  // Sends TLS close_notify, then closes the socket.
  boost::asio::awaitable<void> close();
  // Closes the socket without close_notify (a truncated TLS stream).
  void drop();
  // Closes with a TCP reset.
  void reset();
  bool closed() const;
  // Waits until the client closes its end (true) or `limit` passes (false). Bytes it sends
  // meanwhile are dropped.
  boost::asio::awaitable<bool> client_closed(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Connection> connection_;
  std::string request_;
};

using Script = std::function<boost::asio::awaitable<void>(Exchange&)>;

class ScriptedTlsServer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port at once.
  explicit ScriptedTlsServer(Script script);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  std::uint16_t port() const;
  std::size_t accepts() const;             // TCP connections accepted so far
  std::vector<std::string> requests() const;  // every request head received, in order

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 <status> <reason>\r\n" + fields + "\r\n". (g++ 12 rejects a braced list inside a
// co_await expression: build the text into a local first.)
std::string head(unsigned status, std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});
// A whole response with a Content-Length body.
std::string fixed_response(unsigned status, std::string_view body);
// One chunk of a chunked body, and the last chunk with optional trailer lines ("Name: value\r\n").
std::string chunk(std::string_view data);
std::string last_chunk(std::string_view trailers = {});

}  // namespace test_support
