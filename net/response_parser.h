// A response parser that reads the head and hands body bytes (of fixed, chunked or
// close-delimited bodies) to a string, skipping chunk extensions and trailers. The client reads a
// body of a stated length past the parser, straight from its buffer.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace net {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ResponseParser(std::string& body_out) : body_(body_out) {
    body_limit(boost::none);  // downloads are as large as they are
    header_limit(64 * 1024);
  }

  unsigned status() const { return status_; }
  int version() const { return version_; }

  // Feeds the parser from `buffer` and consumes what it took. Stops when more input is needed
  // or the head is complete, leaving the body in the buffer.
  template <class DynamicBuffer>
  boost::system::error_code feed_head(DynamicBuffer& buffer) {
    eager(false);
    return feed_until(buffer, [this] { return is_header_done(); });
  }

  // The same, for the body: stops when more input is needed or the message is done (leaving what
  // follows it in the buffer).
  template <class DynamicBuffer>
  boost::system::error_code feed(DynamicBuffer& buffer) {
    eager(true);
    return feed_until(buffer, [this] { return is_done(); });
  }

 private:
  template <class DynamicBuffer, class Done>
  boost::system::error_code feed_until(DynamicBuffer& buffer, Done done) {
    while (buffer.size() != 0 && !done()) {
      boost::system::error_code ec;
      std::size_t used = put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == boost::beast::http::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) return {};
    }
    return {};
  }

  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int version, error_code&) override {
    status_ = static_cast<unsigned>(code);
    version_ = version;
  }
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& body_;
  unsigned status_ = 0;
  int version_ = 0;
};

}  // namespace net
