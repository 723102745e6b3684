#include "runtime/crash_point.h"

#include <csignal>
#include <cstdlib>
#include <string>

void crash_point(std::string_view name) {
  // Read once: getenv is not to be raced with a setenv, and the daemon never
  // sets one.
  static const std::string chosen = [] {
    const char* value = std::getenv("QUENLIX_CRASH_POINT");
    return std::string(value != nullptr ? value : "");
  }();
  if (!chosen.empty() && chosen == name) std::raise(SIGKILL);
}
