// The REST dispatcher: finds a request's path in a table of functions, calls
// the function and wraps its output in the JSON envelope of a chunked reply.
// Asynchronous functions park the connection in the pending-request registry
// until the device's answer arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/http_session.h"

// Every fixed-buffer REST function writes at most this much, terminator
// included.
inline constexpr std::size_t kRestBufferSize = 2048;

enum rest_kind : int32_t {
  kRestFixed = 0,   // writes into a 2048-byte text
  kRestString = 1,  // appends to a growable string
  kRestAsync = 2,   // sends a device command; the reply comes later
};

// `out` holds kRestBufferSize bytes: empty on entry, or, for kRestAsync, the
// caller's client key. `params` is the raw query string of a GET or the body
// of a POST, not decoded. 0 or more is success. The output is placed after
// "data": in the reply, verbatim, so it is a JSON value and may add members.
using rest_fixed_function = int (*)(char* out, std::string_view params);
// As above, appending to `out`, which starts empty.
using rest_string_function = int (*)(std::string& out, std::string_view params);

struct rest_row {
  std::string_view path;          // compared exactly, case-sensitively
  rest_fixed_function fixed;      // for kRestFixed and kRestAsync
  rest_string_function string;    // for kRestString
  int32_t kind;
};

// A request parked until its device answers.
struct pending_request {
  std::string action;                            // the function's output, at most 31 characters
  std::weak_ptr<quenlix::http::http_session> connection;  // gone once the client closed
};

// Parked requests by client key. Guarded by restful_mutex: the device link's
// thread looks entries up while the main thread adds and removes them.
extern std::mutex restful_mutex;
extern std::unordered_map<std::string, pending_request> restful_hashmap;

// Answers (or parks) one API request with the functions of `table`.
void handle_api_call(quenlix::http::http_session& connection,
                     const quenlix::http::string_request& request,
                     std::span<const rest_row> table);

// The clean-up when a plain HTTP connection closes: logs it and removes the
// connection's parked request, if one is left.
void restful_close(quenlix::http::http_session& connection);

// The chunked reply around `envelope`: head, one chunk, the last chunk.
std::string chunked_reply(std::string_view envelope);
