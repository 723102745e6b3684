/*
 * Holds the one replaceable pair of publishing functions, initially the MQTT link's, and checks
 * topics separately from it.
 */
#include "console/device_link.h"

#include <utility>

#include "devicelink/mqtt_link.h"

namespace {

constexpr std::size_t kTopicLimit = 63;

console_device_link s_link{.usable = mqtt_link_usable, .publish = mqtt_publish};

}  // namespace

const console_device_link& console_link() { return s_link; }

console_device_link set_console_link_for_test(console_device_link link) {
  return std::exchange(s_link, link);
}

bool device_topic_usable(std::string_view topic) {
  // The explicit length 3 keeps the NUL in the searched set.
  return !topic.empty() && topic.size() <= kTopicLimit &&
         topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}
