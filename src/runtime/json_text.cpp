#include "runtime/json_text.h"

// Escapes what RFC 8259 requires (quote, backslash, U+0000..U+001F) and also
// DEL (0x7F), which some JSON readers and logs mishandle. Bytes from 0x80 up,
// UTF-8 sequences or not, are copied untouched: the value keeps its bytes.
void json_escape_append(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
}

std::string json_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  json_escape_append(out, value);
  return out;
}
