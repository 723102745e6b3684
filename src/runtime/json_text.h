// Escaping of values placed inside the quotes of a JSON template.
#pragma once

#include <string>
#include <string_view>

// Appends `value` to `out` escaped for a JSON string (RFC 8259): quote,
// backslash and control characters become escapes, and each ill-formed
// UTF-8 sequence becomes U+FFFD, so the text is valid UTF-8 for any input
// (a browser drops a WebSocket that sends anything else). Every other byte
// is copied as it is: an ordinary value (printable, no quote or backslash)
// and any valid UTF-8 text come out unchanged.
void json_escape_append(std::string& out, std::string_view value);

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, as
// json_escape_append replaces them, and nothing else changed: for a text
// that goes out as it is (a device's JSON relayed to a console page).
std::string valid_utf8(std::string_view text);

// `value` escaped for a JSON string, as json_escape_append writes it.
std::string json_escape(std::string_view value);
