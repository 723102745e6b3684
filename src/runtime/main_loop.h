// The main thread's io_context: every socket of the HTTP listener, every
// WebSocket and every parked request belongs to it. Other threads hand work
// to it with boost::asio::post(main_io(), ...) and never touch its sockets.
#pragma once

#include <boost/asio/io_context.hpp>

boost::asio::io_context& main_io();
