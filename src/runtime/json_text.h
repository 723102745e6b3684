// Escaping of values placed inside the quotes of a JSON template.
#pragma once

#include <string>
#include <string_view>

// Appends `value` to `out` escaped for a JSON string (RFC 8259): quote,
// backslash and control characters become escapes, every other byte is
// copied as it is. An ordinary value (printable, no quote or backslash)
// comes out unchanged.
void json_escape_append(std::string& out, std::string_view value);

// `value` escaped for a JSON string, as json_escape_append writes it.
std::string json_escape(std::string_view value);
