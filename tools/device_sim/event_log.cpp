/*
 * Builds each event as one complete string before touching the stream, escaping control bytes in
 * the detail along the way.
 */
#include "event_log.h"

#include <string>

namespace quenlix::device_sim {

void event_log::write(std::string_view kind, std::string_view subject, std::string_view detail) {
  std::string line;
  line.reserve(kind.size() + subject.size() + detail.size() + 3);
  line.append(kind).append(" ").append(subject);
  if (!detail.empty()) {
    line += ' ';
    for (const char c : detail) {
      // Plain char may be signed, so bytes from 0x80 up would otherwise turn negative and be
      // escaped.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        constexpr char kHex[] = "0123456789abcdef";
        line.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
      } else {
        line += c;
      }
    }
  }
  line += '\n';
  out_ << line << std::flush;
}

}  // namespace quenlix::device_sim
