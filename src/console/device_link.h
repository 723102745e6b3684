// How the console reaches devices: the broker link of the device link
// module, behind two function pointers so that tests can watch what the
// console would publish without a broker.
#pragma once

#include <string_view>

struct console_device_link {
  bool (*usable)();  // true while commands can be published
  bool (*publish)(std::string_view topic, std::string_view text);  // true when handed over
};

// The link the console publishes through: mqtt_link_usable and mqtt_publish
// unless a test has put another in place. Main thread only.
const console_device_link& console_link();

// Puts `link` in place and returns the one it replaces. For tests.
console_device_link set_console_link_for_test(console_device_link link);

// True when `topic` can name a device: not empty, at most 63 characters
// (serial numbers are 13, a box's at most 23), and free of what MQTT reads as
// a wildcard ('+', '#') or a C text ends at (NUL). Commands for any other
// topic are not published.
bool device_topic_usable(std::string_view topic);
