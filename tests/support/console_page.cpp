/*
 * Drives an asynchronous WebSocket client as if it were blocking. Each operation's handler stores
 * its result in the caller's locals and sets a flag, while run_until turns the io_context until
 * that flag is set or patience runs out. The constructor connects, records the local endpoint as
 * the key and shakes hands; reads and sends then take the same path. A failure clears open_, after
 * which both return at once.
 */
#include "console_page.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "websocket_client.h"

namespace quenlix::test {

namespace asio = boost::asio;

struct console_page::connection {
  asio::io_context io;
  websocket_client ws{io};

  // Runs the page's io until `done`; on running out of patience cancels the
  // pending operation and returns false.
  bool run_until(bool& done) {
    // A context that has run out of work counts as stopped, and run_for would return immediately
    // without this.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
    }
    if (done) return true;
    boost::system::error_code ignored;
    // Closing the socket completes the pending operation with an error. The extra run lets its
    // handler fire while the locals it captured by reference still exist.
    ws.socket().close(ignored);
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return false;
  }
};

console_page::console_page(const std::string& target)
    : connection_(std::make_unique<connection>()) {
  boost::system::error_code error;
  auto& ws = connection_->ws;
  ws.socket().connect({asio::ip::make_address("127.0.0.1"), 8090}, error);
  if (error) {
    ADD_FAILURE() << "connect: " << error.message();
    return;
  }
  const auto local = ws.socket().local_endpoint();
  key = local.address().to_string() + ":" + std::to_string(local.port());
  bool done = false;
  ws.async_handshake("127.0.0.1", target, [&](boost::system::error_code result) {
    error = result;
    done = true;
  });
  open_ = connection_->run_until(done) && !error;
  if (!open_) ADD_FAILURE() << "handshake on " << target << ": " << error.message();
}

// Defined here because unique_ptr needs the complete connection type to delete it.
console_page::~console_page() = default;

std::optional<std::string> console_page::next_frame() {
  if (!open_) return std::nullopt;
  boost::system::error_code error;
  std::string frame;
  bool text = false;
  bool done = false;
  connection_->ws.async_read(
      [&](boost::system::error_code result, std::string payload, bool is_text) {
        error = result;
        frame = std::move(payload);
        text = is_text;
        done = true;
      });
  if (!connection_->run_until(done) || error) {
    ADD_FAILURE() << "no frame for " << key << ": " << error.message();
    open_ = false;
    return std::nullopt;
  }
  // A binary frame fails the test but is still returned, and the page stays open.
  EXPECT_TRUE(text);
  return frame;
}

void console_page::send(const std::string& text, bool may_fail) {
  if (!open_) return;
  boost::system::error_code error;
  bool done = false;
  connection_->ws.async_write(text, [&](boost::system::error_code result) {
    error = result;
    done = true;
  });
  if (!connection_->run_until(done) || error) {
    if (!may_fail) {
      ADD_FAILURE() << "cannot send " << text.substr(0, 200) << ": " << error.message();
    }
    // Cleared even when `may_fail` is set, so later sends are silently skipped.
    open_ = false;
  }
}

}  // namespace quenlix::test
