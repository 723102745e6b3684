#include "runtime/redact.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace {

// Secret members are found by name whatever the case; their values may sit
// at the top level of a text or inside a JSON string that itself holds JSON
// (escaped once or more).
constexpr std::string_view kSecretNames[] = {"token", "password"};
constexpr std::string_view kMask = "****";

bool equals_ignoring_case(std::string_view text, std::string_view lower_name) {
  if (text.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

// The backslashes right before `position`, counting none before `floor`.
std::size_t backslashes_before(std::string_view text, std::size_t position, std::size_t floor) {
  std::size_t count = 0;
  while (position > floor + count && text[position - count - 1] == '\\') ++count;
  return count;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when a quote preceded by exactly `backslashes` backslashes starts at
// `position`.
bool quote_at(std::string_view text, std::size_t position, std::size_t backslashes) {
  if (position + backslashes >= text.size()) return false;
  for (std::size_t i = 0; i < backslashes; ++i) {
    if (text[position + i] != '\\') return false;
  }
  return text[position + backslashes] == '"';
}

struct span_of_text {
  std::size_t begin;
  std::size_t end;
};

// The value to mask when the quote at `quote` opens the name of a secret
// member: a string's content (to the end of the text when it is cut short) or
// a scalar. A quote preceded by b backslashes belongs to a JSON text nested
// in strings, where b + 1 is a power of two; its closing quote carries the
// same escaping.
std::optional<span_of_text> secret_value(std::string_view text, std::size_t quote) {
  const std::size_t escapes = backslashes_before(text, quote, 0);
  const std::size_t level = escapes + 1;
  if ((level & (level - 1)) != 0) return std::nullopt;

  std::size_t name_end = std::string_view::npos;
  for (std::string_view name : kSecretNames) {
    const std::size_t end = quote + 1 + name.size();
    if (end <= text.size() && equals_ignoring_case(text.substr(quote + 1, name.size()), name) &&
        quote_at(text, end, escapes)) {
      name_end = end + escapes + 1;
      break;
    }
  }
  if (name_end == std::string_view::npos) return std::nullopt;

  std::size_t at = name_end;
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  ++at;
  while (at < text.size() && is_blank(text[at])) ++at;

  if (quote_at(text, at, escapes)) {
    const std::size_t begin = at + escapes + 1;
    // A quote with n backslashes before it closes the value when n + 1 is an
    // odd multiple of `level`; other quotes are escaped within it.
    for (std::size_t close = text.find('"', begin); close != std::string_view::npos;
         close = text.find('"', close + 1)) {
      const std::size_t n = backslashes_before(text, close, begin);
      if ((n + 1) % (2 * level) == level) return span_of_text{begin, close - escapes};
    }
    return span_of_text{begin, text.size()};
  }
  // A number or other bare value: up to what ends it at this level.
  std::size_t end = at;
  while (end < text.size() && !is_blank(text[end]) && text[end] != ',' && text[end] != '}' &&
         text[end] != ']' && text[end] != '\\' && text[end] != '"' && text[end] != '{' &&
         text[end] != '[') {
    ++end;
  }
  if (end == at) return std::nullopt;
  return span_of_text{at, end};
}

}  // namespace

std::string redact_secrets(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::size_t copied = 0;
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos && out.size() < limit;
       quote = text.find('"', quote + 1)) {
    // The text up to this quote already fills the limit as it stands.
    if (out.size() + (quote - copied) >= limit) break;
    const std::optional<span_of_text> value = secret_value(text, quote);
    if (!value) continue;
    out.append(text.substr(copied, value->begin - copied));
    if (value->end > value->begin) out += kMask;
    copied = value->end;
    if (copied >= text.size()) break;
    quote = copied - 1;  // the search goes on at the value's end
  }
  // The output is built from left to right, so what stands in it by now is
  // the start of the whole text's masking.
  if (copied < text.size() && out.size() < limit) {
    out.append(text.substr(copied, limit - out.size()));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}
