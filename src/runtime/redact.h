// Masking of secrets in texts bound for the log: the console and the device
// link both log what pages and devices send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with the values of every "Token" and "Password" member replaced by
// "****", for log lines. The text is parsed as JSON, so that no value can
// pass for a member's end or start: members match by name (unescaped, in any
// case) at any depth, and in JSON texts held in string values, nested once
// or more. A non-empty string or any number or literal is masked whatever its
// length (an empty string stays empty: it hides nothing; an object or array
// keeps its members, masked in turn). A text that holds a secret member's
// name but does not parse as JSON (a text cut short, say) is masked whole.
// A text with nothing to mask is returned as it is; one with something, as
// JSON written anew. With a `limit`, the first `limit` bytes of the masked
// text. Any thread.
std::string redact_secrets(std::string_view text,
                           std::size_t limit = std::string_view::npos);
