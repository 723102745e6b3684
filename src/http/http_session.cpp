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
constexpr std::chrono::seconds kLinger{10};
constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

std::string make_client_key(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

http_session::http_session(tcp::socket socket, const http_handlers& handlers)
    : stream_(std::move(socket)), linger_(stream_.get_executor()), handlers_(handlers) {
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

void http_session::run() { read_header(); }

void http_session::read_header() {
  header_parser_.emplace();
  header_parser_->header_limit(kHeaderLimit);
  // Bodies are limited by where they go, once the path is known.
  header_parser_->body_limit(boost::none);
  bhttp::async_read_header(stream_, buffer_, *header_parser_,
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_header(error);
                           });
}

void http_session::on_header(beast::error_code error) {
  if (error) {
    // The peer closed, or sent something that is no HTTP request.
    peer_gone();
    return;
  }
  if (close_after_send_) {
    // A closing connection answers nothing more; its input is only drained.
    read_header();
    return;
  }
  const request_header& header = header_parser_->get();
  if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue")) {
    send_raw(std::string(kContinue));
  }

  const std::string_view path = path_of(header.target());
  const multipart_endpoint* endpoint = path == "/upload"     ? &handlers_.upload
                                       : path == "/dbupload" ? &handlers_.dbupload
                                                             : nullptr;
  if (endpoint != nullptr && !beast::websocket::is_upgrade(header)) {
    if (*endpoint) upload_ = (*endpoint)(*this, header);
    auto boundary = multipart_boundary(header[bhttp::field::content_type]);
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
    send_raw(std::string(kTooLarge));
    close_after_send();
    return;
  }
  body_parser_.emplace(std::move(*header_parser_));
  body_parser_->body_limit(kApiBodyLimit);
  bhttp::async_read(stream_, buffer_, *body_parser_,
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) {
                        self->peer_gone();
                        return;
                      }
                      string_request request = self->body_parser_->release();
                      self->body_parser_.reset();
                      if (beast::websocket::is_upgrade(request) && self->handlers_.websocket) {
                        if (self->queue_.empty() && !self->writing_) {
                          self->upgraded_ = true;
                          self->handlers_.websocket(self->stream_.release_socket(),
                                                    std::move(request));
                          return;
                        }
                      }
                      const bool keep_alive = request.keep_alive();
                      if (self->handlers_.request) self->handlers_.request(*self, request);
                      self->after_request(keep_alive);
                    });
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
  auto& body = upload_parser_->get().body();
  body.data = upload_piece_.data();
  body.size = upload_piece_.size();
  bhttp::async_read_some(
      stream_, buffer_, *upload_parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) {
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

// Reads on after a request: the next request, or, once the connection is
// closing, whatever the peer still sends until it closes. A client that asked
// to close gets its reply first; a request still waiting for its reply
// (parked) keeps the connection reading, so a client that goes away is
// noticed.
void http_session::after_request(bool keep_alive) {
  if (!keep_alive && (writing_ || !queue_.empty())) close_after_send_ = true;
  finish();
  if (!closed_) read_header();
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
  auto handler = [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_write(error);
  };
  if (auto* raw = std::get_if<std::string>(&queue_.front())) {
    asio::async_write(stream_, asio::buffer(*raw), std::move(handler));
  } else if (auto* file = std::get_if<file_reply>(&queue_.front())) {
    file->async_send(stream_.socket(),
                     [handler = std::move(handler)](beast::error_code error) { handler(error, 0); });
  } else {
    beast::async_write(stream_, std::move(std::get<bhttp::message_generator>(queue_.front())),
                       std::move(handler));
  }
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
    close_socket();
    report_closed();
    return;
  }
  if (!close_after_send_ || shut_) return;
  shut_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  report_closed();
  linger_.expires_after(kLinger);
  linger_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) self->peer_gone();
  });
}

void http_session::close_socket() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace quenlix::http
