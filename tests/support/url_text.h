// Query-string encoding for tests that build requests.
#pragma once

#include <string>
#include <string_view>

namespace quenlix::test {

// `text` with every byte but letters and digits written as %XX, so that it
// reaches a form variable unchanged (a '+' stays a '+').
inline std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace quenlix::test
