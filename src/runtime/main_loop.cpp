/*
 * Builds the io_context on the first call, whichever thread makes it.
 */
#include "runtime/main_loop.h"

boost::asio::io_context& main_io() {
  static boost::asio::io_context io;
  return io;
}
