/*
 * Builds the escaped copy in one pass, rewriting only bytes below 0x20.
 */
#include "runtime/log_escape.h"

#include <cstdio>

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // Four characters plus the terminator: byte 0x1B gives "\x1B".
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}
