#include "runtime/json_text.h"

// Escapes what RFC 8259 requires (quote, backslash, U+0000..U+001F) and also
// DEL (0x7F), which some JSON readers and logs mishandle. Bytes from 0x80 up,
// UTF-8 sequences or not, are copied untouched: the value keeps its bytes.
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (Unicode's table 3-7: no overlong form, no surrogate, nothing past
// U+10FFFF), or 0 when it starts with none; `valid` is then how many bytes
// of it were a valid beginning (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view text, std::size_t& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    valid = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                      byte(i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      valid = i;
      return 0;
    }
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Appends the sequence at `at` of `text`, whose byte there is not ASCII: as
// it is when well-formed, else one U+FFFD for its ill-formed part. Returns
// where the next sequence starts.
std::size_t append_non_ascii(std::string& out, std::string_view text, std::size_t at) {
  std::size_t valid = 0;
  const std::size_t length = utf8_sequence(text.substr(at), valid);
  if (length == 0) {
    out += kReplacement;
    return at + valid;
  }
  out.append(text.substr(at, length));
  return at + length;
}

}  // namespace

void json_escape_append(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < value.size();) {
    const char c = value[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      at = append_non_ascii(out, value, at);
      continue;
    }
    ++at;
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

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      out += text[at++];
    } else {
      at = append_non_ascii(out, text, at);
    }
  }
  return out;
}

std::string json_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  json_escape_append(out, value);
  return out;
}
