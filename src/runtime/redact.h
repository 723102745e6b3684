// Masking of secrets in texts bound for the log: the console and the device
// link both log what pages and devices send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with the values of every "Token" and "Password" member replaced by
// asterisks, for log lines. A non-empty value becomes "****" whatever its
// length (an empty one stays empty: it hides nothing). Names match in any
// case; members are found at the top level and in JSON held inside strings,
// in texts cut short, and with string or bare (number) values. Everything
// else is copied as it is. With a `limit`, the masked text's first `limit`
// bytes, found without masking the rest (a long text is logged cut short).
// Any thread.
std::string redact_secrets(std::string_view text,
                           std::size_t limit = std::string_view::npos);
