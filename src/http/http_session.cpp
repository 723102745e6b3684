#include "http/http_session.h"

#include <chrono>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "runtime/logger.h"

namespace quenlix::http {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kApiBodyLimit = 1024 * 1024;
constexpr std::size_t kUploadPiece = 64 * 1024;
// The most a write hands the socket at once.
constexpr std::size_t kWriteStep = 1024 * 1024;
// What one read takes while waiting for a request or draining a closing peer.
constexpr std::size_t kIdleRead = 4096;
constexpr std::chrono::seconds kLinger{10};
constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// A Transfer-Encoding the daemon can read: none, or exactly "chunked". Any
// other coding, or a list, would leave the body's end to guesswork.
bool readable_transfer_encoding(const request_header& header) {
  const auto field = header.find(bhttp::field::transfer_encoding);
  if (field == header.end()) return true;
  const bhttp::token_list codings(field->value());
  auto coding = codings.begin();
  if (coding == codings.end() || !beast::iequals(*coding, "chunked")) return false;
  return ++coding == codings.end();
}

// A Sec-WebSocket-Key is the Base64 text of 16 bytes: 22 characters of the
// alphabet and "==".
bool valid_websocket_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (const char c : key.substr(0, 22)) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

}  // namespace

std::string make_client_key(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

http_session::http_session(tcp::socket socket, const http_handlers& handlers)
    : stream_(std::move(socket)),
      linger_(stream_.get_executor()),
      deadline_(stream_.get_executor()),
      handlers_(handlers) {
  boost::system::error_code error;
  tcp::endpoint peer = stream_.socket().remote_endpoint(error);
  client_key_ = error ? std::string("0.0.0.0:0") : make_client_key(peer);
}

http_session::~http_session() { report_closed(); }

// Tells the handlers once that this connection is over for them: when it is
// shut or closed, at the latest when the session goes.
void http_session::report_closed() {
  if (closed_reported_ || upgraded_) return;
  closed_reported_ = true;
  if (handlers_.closed) handlers_.closed(*this);
}

void http_session::run() {
  arm(handlers_.limits.header_timeout);
  read_header();
}

void http_session::arm_at(clock::time_point when) {
  deadline_at_ = when;
  if (closed_) return;
  // A wait that ends later than the new deadline is replaced; one that ends
  // earlier finds the new deadline when it ends and waits on.
  if (deadline_waiting_ && deadline_.expiry() <= when) return;
  wait_deadline();
}

void http_session::wait_deadline() {
  deadline_waiting_ = true;
  const unsigned generation = ++deadline_generation_;
  deadline_.expires_at(deadline_at_);
  deadline_.async_wait([self = shared_from_this(), generation](beast::error_code error) {
    self->on_deadline(error, generation);
  });
}

void http_session::on_deadline(beast::error_code error, unsigned generation) {
  if (generation != deadline_generation_) return;  // replaced by a nearer deadline
  deadline_waiting_ = false;
  if (error || closed_ || deadline_at_ == clock::time_point::max()) return;
  if (clock::now() < deadline_at_) {
    wait_deadline();
    return;
  }
  // Whatever is in flight fails with the socket and ends the session.
  peer_gone_ = true;
  close_socket();
  finish();
}

void http_session::set_awaiting_reply(bool awaiting) {
  awaiting_reply_ = awaiting;
  if (awaiting) disarm();
}

// Reads the next request once the previous reply is written: a connection
// with no byte of it yet is idle (the keep-alive time), then its head has
// the header time. A connection whose request waits for its reply has none.
void http_session::next_request() {
  if (closed_ || shut_) return;
  if (awaiting_reply_ || buffer_.size() > 0) {
    if (awaiting_reply_) {
      disarm();
    } else {
      arm(handlers_.limits.header_timeout);
    }
    read_header();
    return;
  }
  arm(handlers_.limits.keepalive_timeout);
  reading_ = true;
  stream_.async_read_some(buffer_.prepare(kIdleRead),
                          [self = shared_from_this()](beast::error_code error, std::size_t read) {
                            self->reading_ = false;
                            if (error) {
                              self->peer_gone();
                              return;
                            }
                            self->buffer_.commit(read);
                            if (self->close_after_send_ || self->shut_) {
                              self->drain();
                              return;
                            }
                            if (!self->awaiting_reply_) {
                              self->arm(self->handlers_.limits.header_timeout);
                            }
                            self->read_header();
                          });
}

void http_session::read_header() {
  header_parser_.emplace();
  header_parser_->header_limit(kHeaderLimit);
  // Bodies are limited by where they go, once the path is known.
  header_parser_->body_limit(boost::none);
  reading_ = true;
  bhttp::async_read_header(stream_, buffer_, *header_parser_,
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->reading_ = false;
                             self->on_header(error);
                           });
}

// Answers a request the daemon will not read with `reply` and closes.
void http_session::refuse(std::string_view reply) {
  buffer_.consume(buffer_.size());
  send_raw(std::string(reply));
  close_after_send();
}

void http_session::on_header(beast::error_code error) {
  if (close_after_send_) {
    // A closing connection answers nothing more; its input is only drained.
    if (error) {
      peer_gone();
    } else {
      drain();
    }
    return;
  }
  if (error == bhttp::error::header_limit) {
    refuse(kHeadTooLarge);
    return;
  }
  if (error) {
    // The peer closed, or sent something that is no HTTP request.
    peer_gone();
    return;
  }
  in_request_ = true;
  const request_header& header = header_parser_->get();
  if (!readable_transfer_encoding(header)) {
    refuse(kBadRequest);
    return;
  }
  const std::string_view path = path_of(header.target());
  const bool upgrade = beast::websocket::is_upgrade(header);
  if (upgrade) {
    if (handlers_.websocket_path && !handlers_.websocket_path(path)) {
      refuse(kNotFound);
      return;
    }
    const auto key = header.find(bhttp::field::sec_websocket_key);
    if (key == header.end() || !valid_websocket_key(key->value())) {
      refuse(kBadRequest);
      return;
    }
  }
  if (handlers_.admit && !handlers_.admit(*this, header)) {
    // Refused with its reply queued and the connection closing: what the
    // peer still sends is drained once the reply is out, never handled.
    return;
  }
  if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue")) {
    send_raw(std::string(kContinue));
  }

  const multipart_endpoint* endpoint = path == "/upload"     ? &handlers_.upload
                                       : path == "/dbupload" ? &handlers_.dbupload
                                                             : nullptr;
  if (endpoint != nullptr && !upgrade) {
    auto boundary = multipart_boundary(header[bhttp::field::content_type]);
    if (!boundary && header.method() == bhttp::verb::post) {
      // Nothing in such a body can be told apart from the next.
      refuse(kBadRequest);
      return;
    }
    if (*endpoint) upload_ = (*endpoint)(*this, header);
    if (upload_ && boundary) {
      multipart_.emplace(
          *boundary, multipart_parser::handlers{
                         [this](std::string_view name) { upload_->part_begin(*this, name); },
                         [this](std::string_view data) { upload_->part_data(*this, data); },
                         [this] { upload_->part_end(*this); }});
    }
    upload_parser_.emplace(std::move(*header_parser_));
    upload_parser_->body_limit(boost::none);
    upload_piece_.resize(kUploadPiece);
    // Room for a whole piece behind what came with the head: the parser
    // reads as much as the buffer has room for, which after a head alone is
    // a few hundred bytes.
    buffer_.reserve(buffer_.size() + kUploadPiece);
    read_upload_piece();
    return;
  }
  read_body();
}

void http_session::read_body() {
  const auto length = header_parser_->content_length();
  if (length && *length > kApiBodyLimit) {
    refuse(kTooLarge);
    return;
  }
  body_parser_.emplace(std::move(*header_parser_));
  body_parser_->body_limit(kApiBodyLimit);
  read_body_piece();
}

// Reads the body piece by piece, each piece within the body time.
void http_session::read_body_piece() {
  if (body_parser_->is_done()) {
    on_body({});
    return;
  }
  if (!awaiting_reply_) arm(handlers_.limits.body_timeout);
  reading_ = true;
  bhttp::async_read_some(stream_, buffer_, *body_parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                           self->reading_ = false;
                           if (error) {
                             self->on_body(error);
                             return;
                           }
                           self->read_body_piece();
                         });
}

void http_session::on_body(beast::error_code error) {
  if (error) {
    peer_gone();
    return;
  }
  string_request request = body_parser_->release();
  body_parser_.reset();
  if (beast::websocket::is_upgrade(request) && handlers_.websocket) {
    if (queue_.empty() && !writing_) {
      upgraded_ = true;
      disarm();
      deadline_.cancel();
      handlers_.websocket(stream_.release_socket(), std::move(request));
      return;
    }
  }
  const bool keep_alive = request.keep_alive();
  if (handlers_.request) handlers_.request(*this, request);
  after_request(keep_alive);
}

// Reads the upload body piece by piece into the multipart parser, until the
// request is complete (at once for a request without a body) or cut off.
void http_session::read_upload_piece() {
  if (upload_parser_->is_done()) {
    const bool keep_alive = upload_parser_->get().keep_alive();
    end_upload(false);
    after_request(keep_alive);
    return;
  }
  arm(handlers_.limits.body_timeout);
  auto& body = upload_parser_->get().body();
  body.data = upload_piece_.data();
  body.size = upload_piece_.size();
  reading_ = true;
  bhttp::async_read_some(
      stream_, buffer_, *upload_parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->reading_ = false;
        auto& piece = self->upload_parser_->get().body();
        const std::size_t received = self->upload_piece_.size() - piece.size;
        if (received > 0 && self->multipart_) {
          self->multipart_->feed(std::string_view(self->upload_piece_.data(), received));
        }
        if (error == bhttp::error::need_buffer) error = {};
        if (error) {
          // Cut off mid-way: the handler hears of it, and the open part ends.
          self->end_upload(true);
          self->peer_gone();
          return;
        }
        self->read_upload_piece();
      });
}

// After a request: a client that asked to close gets its reply first. The
// next request is read once this one's reply is written, so a client that
// sends without reading holds one reply, not a queue of them. A request
// that produced no reply yet (parked until its device answers, or deferred)
// lets the next one in at once, as a parked connection always has: its
// reading notices a client that goes away.
void http_session::after_request(bool keep_alive) {
  in_request_ = false;
  if (!keep_alive && (writing_ || !queue_.empty())) close_after_send_ = true;
  finish();
  if (closed_ || shut_) return;
  if (writing_ || !queue_.empty()) {
    paused_ = true;
    return;
  }
  next_request();
}

// The upload request is over, whole or cut off: a handler whose connection
// broke is told so, a part still open ends, then the request's state goes
// (and the read buffer its room for a piece).
void http_session::end_upload(bool connection_lost) {
  if (connection_lost && upload_) upload_->connection_lost(*this);
  if (multipart_) multipart_->finish();
  multipart_.reset();
  upload_.reset();
  upload_parser_.reset();
  upload_piece_.clear();
  upload_piece_.shrink_to_fit();
  buffer_.shrink_to_fit();
}

void http_session::send_raw(std::string bytes) {
  if (closed_ || shut_) return;
  queue_.emplace_back(std::move(bytes));
  write_next();
}

void http_session::send_raw(block_text bytes) {
  if (closed_ || shut_) return;
  queue_.emplace_back(std::move(bytes));
  write_next();
}

void http_session::send(bhttp::message_generator response) {
  if (closed_ || shut_) return;
  queue_.emplace_back(std::move(response));
  write_next();
}

void http_session::send_file(file_reply reply) {
  if (closed_ || shut_) return;
  queue_.emplace_back(std::move(reply));
  write_next();
}

void http_session::close_after_send() {
  close_after_send_ = true;
  finish();
}

void http_session::write_next() {
  if (writing_ || queue_.empty() || closed_) return;
  writing_ = true;
  logger_write_held();
  arm(handlers_.limits.body_timeout);
  auto handler = [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_write(error);
  };
  // At most kWriteStep a time, so that the deadline moves with each step a
  // slow reader takes.
  const auto write_step = [this](const beast::error_code& error, std::size_t) -> std::size_t {
    if (error) return 0;
    arm(handlers_.limits.body_timeout);
    return kWriteStep;
  };
  if (auto* raw = std::get_if<std::string>(&queue_.front())) {
    asio::async_write(stream_, asio::buffer(*raw), write_step, std::move(handler));
  } else if (auto* blocks = std::get_if<block_text>(&queue_.front())) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(blocks->blocks().size());
    for (const std::string& block : blocks->blocks()) buffers.push_back(asio::buffer(block));
    asio::async_write(stream_, std::move(buffers), write_step, std::move(handler));
  } else if (auto* file = std::get_if<file_reply>(&queue_.front())) {
    // Each step the kernel takes moves the deadline, as for the other kinds.
    file->async_send(
        stream_.socket(), [this] { arm(handlers_.limits.body_timeout); },
        [handler = std::move(handler)](beast::error_code error) { handler(error, 0); });
  } else {
    write_generator();
  }
}

// Writes the Beast response at the front of the queue one step at a time.
void http_session::write_generator() {
  auto& response = std::get<bhttp::message_generator>(queue_.front());
  beast::error_code error;
  const auto buffers = response.prepare(error);
  if (error) {
    on_write(error);
    return;
  }
  stream_.async_write_some(buffers, [self = shared_from_this()](beast::error_code error,
                                                                std::size_t written) {
    if (error) {
      self->on_write(error);
      return;
    }
    auto& response = std::get<bhttp::message_generator>(self->queue_.front());
    response.consume(written);
    if (response.is_done()) {
      self->on_write({});
      return;
    }
    self->arm(self->handlers_.limits.body_timeout);
    self->write_generator();
  });
}

void http_session::on_write(beast::error_code error) {
  writing_ = false;
  queue_.pop_front();
  if (error) {
    // The peer is gone: nothing queued can reach it.
    queue_.clear();
    peer_gone_ = true;
  }
  write_next();
  finish();
  // A reply written while its request is still being read (100 Continue)
  // leaves the body's deadline as it is.
  if (writing_ || !queue_.empty() || closed_ || shut_ || in_request_) return;
  // The reply is out.
  if (paused_) {
    paused_ = false;
    next_request();
  } else if (awaiting_reply_ || !reading_) {
    disarm();
  } else {
    // The head read that went on while its predecessor waited for a reply:
    // the connection is idle now.
    arm(handlers_.limits.keepalive_timeout);
  }
}

// The peer closed (or the connection failed): replies already queued are
// still tried, then the socket closes.
void http_session::peer_gone() {
  peer_gone_ = true;
  finish();
}

// Once everything queued has been written and the connection was marked
// "close once sent", shuts the sending side: the peer reads the last reply to
// its end, and what it still sends is read and dropped until it closes (or
// the linger time passes), so that the reply is not lost to a reset.
void http_session::finish() {
  if (closed_ || writing_ || !queue_.empty()) return;
  if (peer_gone_) {
    closed_ = true;
    linger_.cancel();
    deadline_.cancel();
    close_socket();
    report_closed();
    return;
  }
  if (!close_after_send_ || shut_) return;
  shut_ = true;
  disarm();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  report_closed();
  linger_.expires_after(kLinger);
  linger_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) self->peer_gone();
  });
  if (!reading_) drain();
}

// Reads and drops what a closing peer still sends, until it closes.
void http_session::drain() {
  if (closed_) return;
  buffer_.consume(buffer_.size());
  reading_ = true;
  stream_.async_read_some(buffer_.prepare(kIdleRead),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->reading_ = false;
                            if (error) {
                              self->peer_gone();
                              return;
                            }
                            self->drain();
                          });
}

void http_session::close_socket() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace quenlix::http
