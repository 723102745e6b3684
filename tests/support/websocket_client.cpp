/*
 * Runs a Beast WebSocket stream behind an interface that names no Beast type. The stream and the
 * buffers of its operations live together in one heap object, so a read or write that has been
 * started can still refer to them after the starting call returns. A caller connects the TCP
 * socket first, then performs the handshake, and only then reads, writes or closes.
 */
#include "websocket_client.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quenlix::test {

namespace websocket = boost::beast::websocket;

struct websocket_client::stream {
  explicit stream(boost::asio::io_context& io) : ws(io) {}
  // Without permessage-deflate, which the daemon never negotiates.
  websocket::stream<boost::asio::ip::tcp::socket, false> ws;
  boost::beast::flat_buffer read_buffer;  // the message being read
  std::string write_text;                 // the frame being written
};

websocket_client::websocket_client(boost::asio::io_context& io)
    : stream_(std::make_unique<stream>(io)) {}

websocket_client::~websocket_client() = default;

boost::asio::ip::tcp::socket& websocket_client::socket() { return stream_->ws.next_layer(); }

void websocket_client::async_handshake(const std::string& host, const std::string& target,
                                       done_handler done) {
  stream_->ws.async_handshake(host, target, std::move(done));
}

void websocket_client::async_read(read_handler done) {
  // Beast appends to the buffer, so an earlier message left here would come back in front of the
  // new one.
  stream_->read_buffer.clear();
  stream_->ws.async_read(stream_->read_buffer,
                         [this, done = std::move(done)](boost::system::error_code error,
                                                        std::size_t) {
                           done(error, boost::beast::buffers_to_string(stream_->read_buffer.data()),
                                stream_->ws.got_text());
                         });
}

void websocket_client::async_write(std::string text, done_handler done) {
  // Asio's buffer only points at the text, so it must stay here unchanged until the handler runs.
  stream_->write_text = std::move(text);
  stream_->ws.text(true);
  stream_->ws.async_write(boost::asio::buffer(stream_->write_text),
                          [done = std::move(done)](boost::system::error_code error, std::size_t) {
                            done(error);
                          });
}

void websocket_client::async_close(done_handler done) {
  stream_->ws.async_close(websocket::close_code::normal, std::move(done));
}

}  // namespace quenlix::test
