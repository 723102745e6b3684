// A WebSocket client for tests, on an io_context the test runs. The Beast
// stream is compiled once, here: a test that includes this header pays for
// no WebSocket templates of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quenlix::test {

class websocket_client {
 public:
  using done_handler = std::function<void(boost::system::error_code)>;
  // `payload` is the whole message; `text` tells a text frame from a binary one.
  using read_handler =
      std::function<void(boost::system::error_code, std::string payload, bool text)>;

  explicit websocket_client(boost::asio::io_context& io);
  ~websocket_client();
  websocket_client(const websocket_client&) = delete;
  websocket_client& operator=(const websocket_client&) = delete;

  // The TCP socket under the WebSocket: connect, bind or close it directly.
  boost::asio::ip::tcp::socket& socket();

  // Each starts one operation; its handler runs from the io_context. One
  // read and one write may be in flight at a time.
  void async_handshake(const std::string& host, const std::string& target, done_handler done);
  void async_read(read_handler done);
  // Sends `text` as one text frame.
  void async_write(std::string text, done_handler done);
  // Sends a normal close and waits for the peer's.
  void async_close(done_handler done);

 private:
  struct stream;
  std::unique_ptr<stream> stream_;  // the Beast stream and the buffers of its operations
};

}  // namespace quenlix::test
