// How a device answers the commands the daemon publishes to it.
//
// A command is {"action":NAME,"data":{"SerialNo":DAEMON,"TimeStamp":KEY,...}}
// on the device's own serial-number topic. The answer goes to the topic
// DAEMON (the daemon's serial number, on which it listens) as
// {"action":ANSWER,"data":{...,"TimeStamp":KEY}}, with "restful" copied too
// when the command had one: the daemon finds the waiting caller by them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device.h"

namespace quenlix::device_sim {

// One MQTT message.
struct message {
  std::string topic;
  std::string payload;
};

// What a device does with one received payload: the answer to publish, or,
// when there is none, why not.
struct reaction {
  std::optional<message> answer;
  std::string ignored_because;  // empty when there is an answer
};

// Answers `payload` as `dev` would; box-opening commands move `dev.box_step`.
// Any payload is acceptable: malformed ones yield no answer and a reason.
reaction react(device& dev, std::string_view payload);

// The heartbeat a device publishes: {"action":"heartbeat","data":{"SerialNo":SERIAL}}.
std::string heartbeat_payload(const device_settings& settings);

// The command-to-answer table in words, one line per command, for --help.
std::string describe_answers();

}  // namespace quenlix::device_sim
