// A small blocking HTTP client for end-to-end tests, exact to the byte: it
// sends what the test writes and hands back what the daemon wrote.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenlix::test {

struct http_reply {
  std::string raw;          // every byte of the reply as received
  std::string status_line;  // without CR LF
  std::string headers;      // the header lines, each ending CR LF
  std::string body;         // de-chunked when the reply was chunked
  // The value of header `name` (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

class http_connection {
 public:
  // Connects to 127.0.0.1:`port`; throws when nothing accepts.
  explicit http_connection(unsigned short port = 8090);
  ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  void send(std::string_view bytes);
  // The daemon's key for this connection: "127.0.0.1:<our port>".
  std::string client_key() const;
  // Shuts our sending side (the daemon then sees the client go away).
  void shutdown_send();
  // Reads one reply: by Content-Length, chunked, or up to the close. Nullopt
  // when the connection closed (or timed out) before a whole reply arrived.
  std::optional<http_reply> read_reply();
  // True when the daemon closes the connection within the patience time
  // without sending anything more.
  bool closed_by_peer();
  // True when the daemon neither sends nor closes for all of `span`: for a
  // request that must stay waiting, watched over a span longer than any
  // deadline it could wrongly have.
  bool quiet_for(std::chrono::milliseconds span);

 private:
  bool fill();  // reads more into buffer_; false on close or timeout

  int fd_ = -1;
  std::string buffer_;  // received, not yet handed out
};

// Sends `request` on a new connection and returns its reply.
std::optional<http_reply> http_exchange(std::string_view request);
// A GET of `target` with HTTP/1.1 and "Connection: close".
std::optional<http_reply> http_get(std::string_view target);

}  // namespace quenlix::test
