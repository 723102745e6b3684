// One accepted HTTP connection: reads requests, routes them, and writes
// replies in order through one queue. A WebSocket upgrade turns it into a
// websocket_session; "/upload" and "/dbupload" stream their bodies through the
// multipart parser into a handler their endpoint makes for each request.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/file_reply.h"
#include "http/multipart.h"
#include "runtime/block_text.h"

namespace quenlix::http {

namespace beast = boost::beast;
using request_header = beast::http::request_header<>;
using string_request = beast::http::request<beast::http::string_body>;

class http_session;

// The state of one upload request, made by its endpoint. The session that
// owns it feeds it the parts of that request's multipart body in order, each
// part as one begin, any number of data pieces and one end, and destroys it
// when the request has ended or the connection is cut, before it reads
// another request (or, without a part end, with the session itself should
// its io_context stop first). Every call runs on the main thread with that
// session.
class upload_handler {
 public:
  virtual ~upload_handler() = default;

  // A part starts; no other part is open. `file_name` is the filename
  // parameter of its Content-Disposition header, empty when it has none.
  virtual void part_begin(http_session& connection, std::string_view file_name) = 0;
  // The next bytes of the open part's content.
  virtual void part_data(http_session& connection, std::string_view data) = 0;
  // The open part is over: its delimiter came, or the body stopped before it
  // (the connection was cut, or the request's length ran out), and what
  // arrived of it is all there is.
  virtual void part_end(http_session& connection) = 0;
  // The connection broke before the request's body was whole. Called once,
  // before the part_end of a part still open, so that a handler can drop
  // what it took of a part that can never be whole.
  virtual void connection_lost(http_session& connection) { (void)connection; }
};

// An endpoint that takes a multipart body as it streams in: called on the
// main thread once per request, once its head has been read, for the handler
// of that request. An empty endpoint, or one that makes no handler, lets the
// body be read and dropped.
using multipart_endpoint =
    std::function<std::unique_ptr<upload_handler>(http_session&, const request_header&)>;

// How long a connection may take, in the manner of nginx's client_header,
// client_body, send and keepalive timeouts. A connection whose request waits
// for a reply from elsewhere (a device, an import) has no deadline until the
// reply is sent.
struct connection_limits {
  // A request head must be complete this long after the connection opened,
  // or after the first byte of a later request.
  std::chrono::seconds header_timeout{60};
  // A body being read, or a reply being written, must move at least once in
  // this long.
  std::chrono::seconds body_timeout{60};
  // After a reply, the next request must start within this long.
  std::chrono::seconds keepalive_timeout{75};
};

// What the sessions of one listener hand their requests to.
struct http_handlers {
  // Asked first for every request head, before its body is read or
  // "100 Continue" sent: false refuses it (the handler has queued the reply
  // and marked the connection closing; the body is never read). Empty: all
  // are admitted.
  std::function<bool(http_session&, const request_header&)> admit;
  // Every complete request that is neither an upgrade nor an upload.
  std::function<void(http_session&, const string_request&)> request;
  // An upgrade request; takes over the socket.
  std::function<void(boost::asio::ip::tcp::socket, string_request)> websocket;
  // The paths an upgrade is accepted on (path without the query); an upgrade
  // elsewhere gets 404. Empty: every path (the daemon names the console's).
  std::function<bool(std::string_view path)> websocket_path;
  // Streaming endpoints by exact path.
  multipart_endpoint upload;    // "/upload"
  multipart_endpoint dbupload;  // "/dbupload"
  // The connection is over: closed, or shut after its last reply (not called
  // after an upgrade).
  std::function<void(http_session&)> closed;
  connection_limits limits;
};

// The peer as "a.b.c.d:port", the key of every registry.
std::string make_client_key(const boost::asio::ip::tcp::endpoint& peer);

class http_session : public std::enable_shared_from_this<http_session> {
 public:
  // `handlers` must outlive every session.
  http_session(boost::asio::ip::tcp::socket socket, const http_handlers& handlers);
  ~http_session();
  http_session(const http_session&) = delete;
  http_session& operator=(const http_session&) = delete;

  void run();

  const std::string& client_key() const { return client_key_; }

  // Queues exact bytes for the peer. Main thread only.
  void send_raw(std::string bytes);
  // The same for a long text, written from its blocks as they stand.
  void send_raw(block_text bytes);
  // Queues a Beast response. Main thread only.
  void send(beast::http::message_generator response);
  // Queues a reply whose body the kernel sends from a file; the file is
  // opened when the reply's turn comes. Main thread only.
  void send_file(file_reply reply);
  // Closes the connection once everything queued so far has been sent.
  void close_after_send();
  // While set, the connection's request waits for a reply that comes from
  // elsewhere (a parked or deferred REST request): the connection is not
  // idle and has no deadline. Main thread only.
  void set_awaiting_reply(bool awaiting);
  // The executor of the connection's socket: timers of the connection run on it.
  boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }
  // Notes a request the router has answered: a probe (health, metrics) or
  // any other. A connection that carried only probes closes quietly.
  void note_request(bool probe) { (probe ? probed_ : spoke_) = true; }
  bool carried_only_probes() const { return probed_ && !spoke_; }

 private:
  using outgoing =
      std::variant<std::string, block_text, beast::http::message_generator, file_reply>;

  using clock = std::chrono::steady_clock;

  void next_request();
  void read_header();
  void on_header(beast::error_code error);
  void refuse(std::string_view reply);
  void read_body();
  void read_body_piece();
  void on_body(beast::error_code error);
  void read_upload_piece();
  void end_upload(bool connection_lost);
  void after_request(bool keep_alive);
  void write_next();
  void write_generator();
  void on_write(beast::error_code error);
  void finish();
  void drain();
  void peer_gone();
  void close_socket();
  void report_closed();

  // The one deadline of the connection (see connection_limits): when it
  // passes, the connection closes as if the peer had gone.
  void arm(clock::duration from_now) { arm_at(clock::now() + from_now); }
  void arm_at(clock::time_point when);
  void disarm() { deadline_at_ = clock::time_point::max(); }
  void wait_deadline();
  void on_deadline(beast::error_code error, unsigned generation);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  boost::asio::steady_timer linger_;  // bounds the wait for a closing peer
  boost::asio::steady_timer deadline_;  // waits for deadline_at_
  clock::time_point deadline_at_ = clock::time_point::max();  // max: none
  unsigned deadline_generation_ = 0;  // tells a cancelled wait from the current one
  bool deadline_waiting_ = false;     // a wait on deadline_ is outstanding
  const http_handlers& handlers_;
  std::string client_key_;  // formed once, at accept

  std::optional<beast::http::request_parser<beast::http::empty_body>> header_parser_;
  std::optional<beast::http::request_parser<beast::http::string_body>> body_parser_;
  std::optional<beast::http::request_parser<beast::http::buffer_body>> upload_parser_;

  // The upload request in progress on this connection.
  std::unique_ptr<upload_handler> upload_;     // its state, made by its endpoint
  std::optional<multipart_parser> multipart_;  // feeds upload_; none without a boundary
  std::vector<char> upload_piece_;             // room for one piece of its body

  // At most the reply of one request (and a 100 Continue before it): the
  // next request is read only once its predecessor's reply is written.
  std::deque<outgoing> queue_;    // replies not yet written, in order
  bool writing_ = false;          // an async write is in flight
  bool reading_ = false;          // an async read is in flight
  bool paused_ = false;           // the next request waits for the queue to drain
  bool awaiting_reply_ = false;   // see set_awaiting_reply
  bool in_request_ = false;       // from a request's head until it is handled
  bool close_after_send_ = false;
  bool peer_gone_ = false;        // the peer closed or the connection failed
  bool shut_ = false;             // our sending side is shut; draining the peer
  bool closed_ = false;           // the socket is closed
  bool upgraded_ = false;         // handed to a websocket session
  bool closed_reported_ = false;  // handlers.closed has run
  bool probed_ = false;           // the router answered a probe on it
  bool spoke_ = false;            // the router answered another request on it
};

}  // namespace quenlix::http
