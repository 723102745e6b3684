// What the registry's REST functions share: reading a request field and the
// log sources their lines are filed under.
// Private to src/registry.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/form_vars.h"
#include "http/rest_function.h"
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

}  // namespace registry_detail

