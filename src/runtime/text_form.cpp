#include "runtime/text_form.h"

#include "runtime/json_text.h"

namespace {

constexpr std::string_view kSlot = "%s";

std::string fill(std::string_view form, std::span<const std::string_view> values, bool escape) {
  std::string out;
  out.reserve(form.size() + 64);
  std::size_t next = 0;
  for (;;) {
    const std::size_t slot = form.find(kSlot);
    out += form.substr(0, slot);
    if (slot == std::string_view::npos) return out;
    if (next < values.size()) {
      if (escape) {
        json_escape_append(out, values[next]);
      } else {
        out += values[next];
      }
    }
    ++next;
    form.remove_prefix(slot + kSlot.size());
  }
}

}  // namespace

std::string fill_json_form(std::string_view form, std::span<const std::string_view> values) {
  return fill(form, values, true);
}

std::string fill_json_form(std::string_view form, std::initializer_list<std::string_view> values) {
  return fill(form, std::span<const std::string_view>(values.begin(), values.size()), true);
}

std::string fill_text_form(std::string_view form, std::span<const std::string_view> values) {
  return fill(form, values, false);
}
