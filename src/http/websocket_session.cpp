#include "http/websocket_session.h"

#include <utility>

#include <boost/beast/websocket/rfc6455.hpp>

#include "http/http_session.h"
#include "runtime/logger.h"

namespace quenlix::http {

namespace websocket = beast::websocket;

namespace {

// A console message is a short JSON text; anything larger is no console's.
constexpr std::size_t kMessageLimit = 1024 * 1024;

}  // namespace

websocket_session::websocket_session(boost::asio::ip::tcp::socket socket,
                                     const websocket_handlers& handlers)
    : ws_(std::move(socket)), handlers_(handlers) {
  boost::system::error_code error;
  auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(error);
  client_key_ = error ? std::string("0.0.0.0:0") : make_client_key(peer);
  ws_.read_message_max(kMessageLimit);
  // Every message goes out as one frame of its length: console pages and
  // tools read a frame as a message.
  ws_.auto_fragment(false);
}

websocket_session::~websocket_session() { on_closed(); }

void websocket_session::run(beast::http::request<beast::http::string_body> request) {
  if (handlers_.handshake_request) handlers_.handshake_request(*this, request);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
    self->on_accept(error);
  });
}

void websocket_session::on_accept(beast::error_code error) {
  if (error) {
    on_closed();
    return;
  }
  open_ = true;
  if (handlers_.handshake_done) handlers_.handshake_done(*this);
  write_next();
  read_next();
}

void websocket_session::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_read(error);
  });
}

void websocket_session::on_read(beast::error_code error) {
  if (error) {
    on_closed();
    return;
  }
  const auto data = buffer_.cdata();
  std::string_view payload(static_cast<const char*>(data.data()), data.size());
  if (handlers_.frame) handlers_.frame(*this, payload);
  buffer_.consume(buffer_.size());
  read_next();
}

void websocket_session::send_text(block_text text) {
  if (closed_ || overflowed_) return;
  send_text(std::make_shared<const block_text>(std::move(text)));
}

void websocket_session::send_text(std::shared_ptr<const block_text> text) {
  if (closed_ || overflowed_) return;
  queued_bytes_ += text->size();
  queue_.push_back(std::move(text));
  // The frame being written is the client's to read; what waits behind it
  // counts.
  const std::size_t waiting = queued_bytes_ - (writing_ ? queue_.front()->size() : 0);
  if (waiting > handlers_.queue_limit) {
    LOG_INFO("Websocket client [key:%s] closed: %zu bytes unread, the limit is %zu\n",
             client_key_.c_str(), waiting, handlers_.queue_limit);
    // The read in flight (or the handshake) fails with the socket and runs
    // the closed handler then, not inside this send: the caller may be
    // walking the registry the handler changes.
    overflowed_ = true;
    if (!writing_) {
      queue_.clear();
      queued_bytes_ = 0;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    return;
  }
  if (open_) write_next();
}

void websocket_session::write_next() {
  if (writing_ || queue_.empty() || closed_ || overflowed_) return;
  writing_ = true;
  logger_write_held();
  ws_.text(true);
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(queue_.front()->blocks().size());
  for (const std::string& block : queue_.front()->blocks()) {
    buffers.push_back(boost::asio::buffer(block));
  }
  ws_.async_write(std::move(buffers),
                  [self = shared_from_this()](beast::error_code error, std::size_t) {
                    self->on_write(error);
                  });
}

void websocket_session::on_write(beast::error_code error) {
  writing_ = false;
  if (!queue_.empty()) {
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
  }
  if (error) {
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }
  write_next();
}

// Runs the closed handler once, when reading or the handshake ends, or at
// the latest when the session goes.
void websocket_session::on_closed() {
  if (closed_) return;
  closed_ = true;
  if (!writing_) {
    queue_.clear();  // a write in flight still owns its frame
    queued_bytes_ = 0;
  }
  if (handlers_.closed) handlers_.closed(*this);
}

}  // namespace quenlix::http
