// Accepts TCP connections on one endpoint and hands each socket on.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quenlix::http {

class listener : public std::enable_shared_from_this<listener> {
 public:
  // Receives every accepted socket, on the io_context's thread.
  using launcher = std::function<void(boost::asio::ip::tcp::socket)>;

  // Binds and listens on `endpoint`. Returns nullptr, with `error` set, when
  // the endpoint cannot be bound.
  static std::shared_ptr<listener> bind(boost::asio::io_context& io,
                                        const boost::asio::ip::tcp::endpoint& endpoint,
                                        launcher launch, boost::system::error_code& error);

  // Starts accepting; the pending accept keeps the listener alive.
  void run();

  // Stops accepting: the listening socket is closed, so new connections are
  // refused; connections accepted before go on. Main thread.
  void close();

  listener(boost::asio::io_context& io, launcher launch);  // use bind()

 private:
  void do_accept();
  void on_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;  // waits out a shortage of descriptors
  launcher launch_;
};

// Raises the soft limit of open descriptors to the hard limit: every console
// page and parked request holds a socket.
void raise_descriptor_limit();

}  // namespace quenlix::http
