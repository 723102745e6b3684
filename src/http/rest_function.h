// What a module includes to offer a REST function: the row of the REST
// table, the function types and the writer of the fixed reply buffer. The
// dispatcher (http/rest_dispatcher.h) runs the rows; nothing here pulls in
// the connection layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/block_text.h"

// Every fixed-buffer REST function writes at most this much, terminator
// included.
inline constexpr std::size_t kRestBufferSize = 2048;

enum rest_kind : int32_t {
  kRestFixed = 0,   // writes into a 2048-byte text
  kRestString = 1,  // appends to a growable string
  kRestAsync = 2,   // sends a device command; the reply comes later
  kRestDeferred = 3,  // works off the main thread; answers when done
};

// `out` holds kRestBufferSize bytes: empty on entry, or, for kRestAsync, the
// caller's client key. `params` is the raw query string of a GET or the body
// of a POST, not decoded. 0 or more is success. The output is placed after
// "data": in the reply, verbatim, so it is a JSON value and may add members.
// A function may throw only when memory runs out: the dispatcher ends the
// daemon then, as every allocation failure does.
using rest_fixed_function = int (*)(char* out, std::string_view params);
// As above, appending to `out`, which starts empty.
using rest_string_function = int (*)(std::string& out, std::string_view params);

// The answer of a deferred function: its result and its output, as a string
// function returns and appends them (a listing of the whole fleet stays in
// its blocks). Called once, on the main thread (at once, or later from a
// posted handler); the dispatcher sends the reply if the caller is still
// connected.
using rest_completion = std::function<void(int result, block_text output)>;
// Starts the function's work. `params` is valid only during the call: what
// the work needs later is copied.
using rest_deferred_function = void (*)(std::string_view params, rest_completion done);

struct rest_row {
  std::string_view path;          // compared exactly, case-sensitively
  rest_fixed_function fixed;      // for kRestFixed and kRestAsync
  rest_string_function string;    // for kRestString
  int32_t kind;
  rest_deferred_function deferred = nullptr;  // for kRestDeferred
};

// Replaces the text of the fixed reply buffer `out` with `text`, cut to fit
// with its terminator.
inline void rest_write(char* out, std::string_view text) {
  const std::size_t length = text.size() < kRestBufferSize ? text.size() : kRestBufferSize - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}
