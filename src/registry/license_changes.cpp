/*
 * Holds one process-wide callback, replaced by the setter and run synchronously by each notice.
 */
#include "registry/license_changes.h"

#include <utility>

namespace {

std::function<void()>& listener() {
  static std::function<void()> current;
  return current;
}

}  // namespace

void set_license_change_listener(std::function<void()> changed) {
  listener() = std::move(changed);
}

void license_table_changed() {
  // Calling an empty std::function would throw.
  if (listener()) listener()();
}
