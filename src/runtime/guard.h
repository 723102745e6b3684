// The daemon's one answer to an exception out of a handler: the handlers of
// requests, frames and device messages build only strings, whose sole
// failure is running out of memory, and that ends the process with status
// -1 rather than leave a request or a registry half done.
#pragma once

#include <cstdlib>

template <class Body>
decltype(auto) run_or_exit(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    std::exit(-1);
  }
}
