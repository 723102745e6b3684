#include "http/form_vars.h"

#include <algorithm>
#include <climits>

namespace {

// Negative results: the variable is not there (or there is nothing to search),
// or its value does not fit the caller's buffer.
constexpr int kMissing = -1;
constexpr int kTooLong = -2;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of hex digit `c`, or -1 when it is none.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `field` (one '&'-separated field) is "name=...", name compared
// without regard to ASCII case.
bool names_variable(std::string_view field, std::string_view name) {
  if (field.size() <= name.size() || field[name.size()] != '=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(field[i]) != ascii_lower(name[i])) return false;
  }
  return true;
}

}  // namespace

// Reading rules beyond those in the header:
// - Only whole fields count: "xSerialNo=1" is not SerialNo, nor is the
//   "SerialNo" inside "a=SerialNo=1"; a field "SerialNo" without '=' is not
//   the variable either. The first field that names the variable wins.
// - A '%' not followed by two hex digits ("%zz", or "%4" at the end) is copied
//   as it is, rather than failing the whole read; nothing past the end of the
//   value is read for it.
// - "%00" decodes to a NUL byte like any other escape: the C text then seems to
//   end there, but the length returned is the full decoded length, as written.
// - The result is kMissing when the variable is absent and kTooLong when its
//   value (or its length, as an int) does not fit; a null buffer or a size of
//   0 is never written to.
int mg_get_http_var(std::string_view params, const char* name, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (params.empty() || name == nullptr) return kMissing;
  const std::string_view wanted(name);

  std::string_view value;
  bool found = false;
  for (std::size_t start = 0; start <= params.size();) {
    const std::size_t end = std::min(params.find('&', start), params.size());
    const std::string_view field = params.substr(start, end - start);
    if (names_variable(field, wanted)) {
      value = field.substr(wanted.size() + 1);
      found = true;
      break;
    }
    start = end + 1;
  }
  if (!found) return kMissing;
  if (buffer == nullptr || size == 0) return kTooLong;

  // Each decoded byte is stored only while room for the terminator remains.
  std::size_t written = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < value.size()) {
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
    if (written + 1 >= size) {
      buffer[0] = '\0';
      return kTooLong;
    }
    buffer[written++] = c;
  }
  if (written > static_cast<std::size_t>(INT_MAX)) {
    buffer[0] = '\0';
    return kTooLong;
  }
  buffer[written] = '\0';
  return static_cast<int>(written);
}
