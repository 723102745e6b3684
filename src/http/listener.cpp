#include "http/listener.h"

#include <sys/resource.h>

#include <chrono>

#include <boost/asio/error.hpp>

#include "runtime/logger.h"

namespace quenlix::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long to wait before accepting again when the process has no
// descriptor left; accepting at once would only spin.
constexpr std::chrono::milliseconds kDescriptorBackoff{100};

}  // namespace

listener::listener(asio::io_context& io, launcher launch)
    : io_(io), acceptor_(io), backoff_(io), launch_(std::move(launch)) {}

std::shared_ptr<listener> listener::bind(asio::io_context& io, const tcp::endpoint& endpoint,
                                         launcher launch, boost::system::error_code& error) {
  auto self = std::make_shared<listener>(io, std::move(launch));
  tcp::acceptor& acceptor = self->acceptor_;
  acceptor.open(endpoint.protocol(), error);
  if (error) return nullptr;
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a second daemon still cannot bind while the first one listens.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return nullptr;
  acceptor.bind(endpoint, error);
  if (error) return nullptr;
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return nullptr;
  return self;
}

void listener::run() { do_accept(); }

void listener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  backoff_.cancel();
}

void listener::do_accept() {
  acceptor_.async_accept(
      io_,
      [self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
        self->on_accept(error, std::move(socket));
      });
}

void listener::on_accept(const boost::system::error_code& error, tcp::socket socket) {
  if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (error == asio::error::no_descriptors || error.value() == ENFILE) {
    backoff_.expires_after(kDescriptorBackoff);
    backoff_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_error) {
      if (!wait_error) self->do_accept();
    });
    return;
  }
  if (!error && launch_) launch_(std::move(socket));
  do_accept();
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace quenlix::http
