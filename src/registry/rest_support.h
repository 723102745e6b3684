// What the registry's REST functions share: reading a request field, writing
// a fixed-buffer reply, and the log sources their lines are filed under.
// Private to src/registry.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/form_vars.h"
#include "http/rest_dispatcher.h"
#include "runtime/logger.h"

namespace registry_detail {

// Device fields (serial numbers, MACs, UIDs, their cipher texts) are read
// into buffers of this size: at most 63 characters count.
inline constexpr std::size_t kFieldSize = 64;

// Log sources of the request handling and of the UID lookup.
inline constexpr const char* kRestSource = "http_restful_server";
inline constexpr const char* kLookupSource = "netlib";

// True when variable `name` of `params` is present with a non-empty value
// that fits `buffer` with its terminator; the buffer then holds the decoded
// value (otherwise an empty text).
template <std::size_t N>
bool read_field(std::string_view params, const char* name, char (&buffer)[N]) {
  return mg_get_http_var(params, name, buffer, N) > 0;
}

// Replaces the fixed reply buffer's text with `text`, cut to fit.
inline void write_reply(char* out, std::string_view text) {
  const std::size_t length = text.size() < kRestBufferSize ? text.size() : kRestBufferSize - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Runs a REST function's body so that nothing is thrown to the dispatcher.
// The bodies use only strings, whose sole failure is running out of memory;
// that ends the daemon with status -1, as every allocation failure does.
template <class Body>
int run_guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    std::exit(-1);
  }
}

}  // namespace registry_detail

#define REGISTRY_LOG(source, ...) logger_log(LogLevel_INFO, source, __LINE__, __VA_ARGS__)
