// The daemon's fixed JSON texts are printf-style forms holding "%s" for each
// value, kept exactly as devices, pages and callers expect them; these fill
// them.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// `form` with each "%s" replaced by the next of `values` escaped for a JSON
// string (an ordinary value comes out as it is). A "%s" without a value left
// becomes empty. Nothing else in `form` is interpreted.
std::string fill_json_form(std::string_view form, std::span<const std::string_view> values);
std::string fill_json_form(std::string_view form, std::initializer_list<std::string_view> values);

// The same with the values copied as they are, for log lines.
std::string fill_text_form(std::string_view form, std::span<const std::string_view> values);
