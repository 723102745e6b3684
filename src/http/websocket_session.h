// One WebSocket connection, taken over from an HTTP session after an upgrade
// request. Every send goes through a queue: only one write may be in flight.
#pragma once

#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/block_text.h"

namespace quenlix::http {

namespace beast = boost::beast;

class websocket_session;

// What a WebSocket session reports, on the main thread.
struct websocket_handlers {
  // The upgrade request, before the handshake is answered.
  std::function<void(websocket_session&, const beast::http::request<beast::http::string_body>&)>
      handshake_request;
  // The handshake has been answered.
  std::function<void(websocket_session&)> handshake_done;
  // A text or binary message arrived.
  std::function<void(websocket_session&, std::string_view payload)> frame;
  // The connection has closed. May run from the session's destructor, so it
  // must not take shared ownership of the session.
  std::function<void(websocket_session&)> closed;
  // The most a client may leave unread: frames queued behind the one being
  // written (which may be longer: the UID list of a whole fleet). A client
  // past it is closed, so one that never reads costs no more.
  std::size_t queue_limit = 16 * 1024 * 1024;
};

class websocket_session : public std::enable_shared_from_this<websocket_session> {
 public:
  // `handlers` must outlive every session.
  websocket_session(boost::asio::ip::tcp::socket socket, const websocket_handlers& handlers);
  ~websocket_session();
  websocket_session(const websocket_session&) = delete;
  websocket_session& operator=(const websocket_session&) = delete;

  // Answers the upgrade `request` and starts reading messages.
  void run(beast::http::request<beast::http::string_body> request);

  const std::string& client_key() const { return client_key_; }
  // The executor of the connection's socket.
  boost::asio::any_io_executor get_executor() { return ws_.get_executor(); }

  // What the handlers keep for this one connection between its events (the
  // console's greeting, chosen at the handshake request and sent once the
  // handshake is answered). The session only holds it. Main thread only.
  std::any& handler_state() { return handler_state_; }

  // Queues one text frame. Main thread only; dropped once the connection is
  // closing. A long text is written from its blocks as they stand.
  void send_text(block_text text);
  // The same for a text several sessions send (the UID list every page is
  // sent): each holds it, none copies it.
  void send_text(std::shared_ptr<const block_text> text);

 private:
  void on_accept(beast::error_code error);
  void read_next();
  void on_read(beast::error_code error);
  void write_next();
  void on_write(beast::error_code error);
  void on_closed();

  // Without permessage-deflate, which the daemon never negotiates: its code
  // would only cost compile time.
  beast::websocket::stream<beast::tcp_stream, false> ws_;
  beast::flat_buffer buffer_;
  const websocket_handlers& handlers_;
  std::string client_key_;       // formed once, from the peer address
  std::deque<std::shared_ptr<const block_text>> queue_;  // frames not yet written, in order
  std::size_t queued_bytes_ = 0;  // their size, the one being written included
  std::any handler_state_;       // the handlers' per-connection state
  bool open_ = false;            // the handshake has been answered
  bool writing_ = false;         // a write is in flight
  bool closed_ = false;          // the closed handler has run
  bool overflowed_ = false;      // closed for leaving too much unread
};

}  // namespace quenlix::http
