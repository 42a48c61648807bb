/*
 * Serves pages over HTTP on the loopback address from a thread of its own: start binds and
 * listens, then the thread accepts one connection at a time, reads one request, answers it and
 * closes it. A POST to /report hands its body to on_report on that thread; a GET is answered from
 * the texts map as JSON or else from a file under root; anything else gets 404. The destructor
 * stops the thread by shutting the listener down.
 */
#include "tests/gtk/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace gtk_e2e {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<PageServer>, std::string> PageServer::start(Options options) {
  std::unique_ptr<PageServer> server(new PageServer(std::move(options)));
  server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listener_ < 0) return base::unexpected(std::string("no socket"));
  int on = 1;
  ::setsockopt(server->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port of 0 lets the kernel choose one; getsockname below reads the port actually bound into
  // port_.
  addr.sin_port = htons(server->options_.port);
  socklen_t len = sizeof addr;
  if (::bind(server->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listener_, 16) != 0 ||
      ::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::unexpected("127.0.0.1:" + std::to_string(server->options_.port) +
                            " cannot be listened on: " + std::strerror(errno));
  }
  server->port_ = ntohs(addr.sin_port);
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

PageServer::~PageServer() {
  // Shutting the listener down makes the blocked accept in serve fail, so the join can return; the
  // descriptor is closed only after the join, so the thread never uses a number already closed.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void PageServer::serve() {
  for (;;) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++connections_;
    std::string in;
    char buf[8192];
    std::size_t head_end = std::string::npos, want = 0;
    // Reads until the blank line ending the head is in and the body is as long as Content-Length
    // says: with the head ending at offset 100 and a length of 20, until 124 bytes. A peer that
    // closes early ends the read with what came.
    while (head_end == std::string::npos || in.size() < head_end + 4 + want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::size_t at = in.find("Content-Length:");
        if (at == std::string::npos) at = in.find("content-length:");
        // Skips the 15 characters of the header name; a length found past head_end, in the body,
        // is ignored.
        if (at != std::string::npos && at < head_end) want = std::stoul(in.substr(at + 15));
      }
    }
    std::istringstream line(in.substr(0, in.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    target = target.substr(0, target.find_first_of("?#"));
    if (target == "/") target = "/index.html";
    std::string status = "200 OK", type = "text/plain", body;
    if (method == "POST" && target == "/report") {
      if (options_.on_report)
        options_.on_report(head_end == std::string::npos ? "" : in.substr(head_end + 4));
      body = "ok";
    } else if (auto text = options_.texts.find(target);
               method == "GET" && text != options_.texts.end()) {
      body = text->second;
      type = "application/json";
    } else if (method == "GET" && target.find("..") == std::string::npos) {
      // relative_path drops the leading slash, since joining root with an absolute path would
      // replace root.
      std::ifstream f(options_.root / fs::path(target).relative_path(), std::ios::binary);
      if (f) {
        body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        type = target.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
      } else {
        status = "404 Not Found";
      }
    } else {
      status = "404 Not Found";
    }
    // Connection: close matches the one request each connection carries.
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }
}

}  // namespace gtk_e2e
