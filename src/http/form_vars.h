// Reads one variable of a URL-encoded parameter text (a query string or a
// form body), the way every REST function reads its parameters.
#pragma once

#include <cstddef>
#include <string_view>

// Finds variable `name` in `params`: it must start the text or follow a '&',
// and be followed by '='; names compare without regard to case. The value
// runs to the next '&' or the end and is URL-decoded, '+' read as a blank.
// Writes the value and a terminator into `buffer` and returns its length (0
// for an empty value). Returns a negative number, with `buffer` holding an
// empty text, when `params` is empty, the variable is missing, or the value
// does not fit in `size` bytes with its terminator.
int mg_get_http_var(std::string_view params, const char* name, char* buffer, size_t size);
