// An operator's console page in an end-to-end test: one WebSocket to the
// daemon's port 8090. Every wait is bounded; a wait that runs out fails the
// test and closes the page. The WebSocket client is compiled once, here, so
// that the tests using it need no Boost.Beast headers.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quenlix::test {

class console_page {
 public:
  // Connects and completes the handshake on `target` (path and query).
  explicit console_page(const std::string& target);
  ~console_page();
  console_page(const console_page&) = delete;
  console_page& operator=(const console_page&) = delete;

  // The next text frame from the daemon, or nullopt.
  std::optional<std::string> next_frame();
  // next_frame(), or "<no frame>".
  std::string frame() { return next_frame().value_or("<no frame>"); }
  // Sends one text frame; a failure fails the test unless `may_fail` (a
  // frame the daemon is expected to refuse midway).
  void send(const std::string& text, bool may_fail = false);

  std::string key;  // the daemon's key for this page: ip:port

 private:
  struct connection;
  std::unique_ptr<connection> connection_;  // the socket and its io_context
  bool open_ = false;                       // the handshake succeeded and nothing failed since
};

}  // namespace quenlix::test
