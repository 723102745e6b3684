// The simulator's command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"

namespace quenlix::device_sim {

struct sim_options {
  std::string broker_host = "127.0.0.1";
  int broker_port = 1883;
  std::string heartbeat_topic = "2000100000000";  // where every device's heartbeats go
  std::string log_path;                           // event lines go here; empty: stdout
  std::vector<device_settings> devices;           // at least one, serial numbers distinct
};

struct parsed_options {
  std::optional<sim_options> options;  // set when the command line can be served
  bool help = false;                   // --help was asked for: print usage() and stop
  std::string error;                   // why the command line cannot be served
};

// Reads the arguments after the program name. A device option applies to the
// device of the --serial before it, or, before the first --serial, to every
// device. Settings left open get values derived from the serial number.
parsed_options parse_options(std::span<const std::string_view> args);

// The --help text, the command-to-answer table included.
std::string usage(std::string_view program);

}  // namespace quenlix::device_sim
