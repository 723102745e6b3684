#include "runtime/redact.h"

#include <cstddef>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;

constexpr std::string_view kSecretNames[] = {"token", "password"};
constexpr std::string_view kMask = "****";
// JSON in strings is looked into this many levels deep; a page or device
// sends one level.
constexpr int kMaxNesting = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_secret_name(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (name.size() != secret.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(name[i]) == secret[i];
    if (same) return true;
  }
  return false;
}

// True when `text` could hold a secret member: it names one (in any case),
// or holds a \u escape, behind which a name can hide. Texts without either
// (nearly every line, and the long listings) are not parsed at all.
bool may_hold_secrets(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'u') return true;
    for (std::string_view secret : kSecretNames) {
      if (text.size() - at < secret.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < secret.size() && same; ++i)
        same = lower(text[at + i]) == secret[i];
      if (same) return true;
    }
  }
  return false;
}

bool mask(json::value& value, int nesting);

// Masks a JSON text held in string `text`; true when it changed.
bool mask_nested(json::string& text, int nesting) {
  const std::string_view inner(text.data(), text.size());
  if (nesting >= kMaxNesting || !may_hold_secrets(inner)) return false;
  boost::system::error_code error;
  json::value parsed = json::parse(inner, error);
  if (error || !(parsed.is_object() || parsed.is_array())) return false;
  if (!mask(parsed, nesting + 1)) return false;
  text = json::serialize(parsed);
  return true;
}

// Masks the secrets in `value`; true when anything was masked.
bool mask(json::value& value, int nesting) {
  bool masked = false;
  if (json::object* object = value.if_object()) {
    for (json::key_value_pair& member : *object) {
      json::value& inner = member.value();
      const bool secret = is_secret_name(member.key());
      if (secret && inner.is_string()) {
        if (!inner.get_string().empty()) {
          inner = kMask;
          masked = true;
        }
      } else if (secret && !inner.is_object() && !inner.is_array() && !inner.is_null()) {
        inner = kMask;  // a number or a literal
        masked = true;
      } else {
        masked = mask(inner, nesting) || masked;
      }
    }
  } else if (json::array* array = value.if_array()) {
    for (json::value& inner : *array) masked = mask(inner, nesting) || masked;
  } else if (json::string* text = value.if_string()) {
    masked = mask_nested(*text, nesting);
  }
  return masked;
}

std::string masked_whole(std::string_view text) {
  if (!may_hold_secrets(text)) return std::string(text);
  boost::system::error_code error;
  json::value parsed = json::parse(text, error);
  // What cannot be read as JSON cannot be masked member by member.
  if (error) return std::string(kMask);
  if (!mask(parsed, 0)) return std::string(text);
  return json::serialize(parsed);
}

}  // namespace

std::string redact_secrets(std::string_view text, std::size_t limit) {
  // A long text that cannot hold a secret is cut without being copied whole
  // (the UID list of a fleet is logged by its start).
  if (limit < text.size() && !may_hold_secrets(text)) return std::string(text.substr(0, limit));
  std::string masked = masked_whole(text);
  if (masked.size() > limit) masked.resize(limit);
  return masked;
}
