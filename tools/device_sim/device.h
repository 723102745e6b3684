// One field device that the simulator plays: who it says it is, how it
// behaves, and where its box-opening exchange stands.
#pragma once

#include <chrono>
#include <string>

namespace quenlix::device_sim {

// A device as the command line describes it.
struct device_settings {
  std::string serial;                       // its serial number: the topic it listens on
  std::string mac;                          // reported by getSystem and getconfig
  std::string cid;                          // customer id, reported by getSystem and getconfig
  std::string token;                        // issued on GetToken, expected on the box-opening steps
  std::chrono::seconds heartbeat_every{0};  // 0: the device never sends a heartbeat
  bool silent = false;                      // receives and logs commands, never answers them
};

// The step a box reports while no box-opening exchange is under way; the
// daemon ignores steps above 4, so reporting it changes nothing there.
inline constexpr int kNoExchange = 255;

struct device {
  device_settings settings;
  int box_step = kNoExchange;  // the step the box reported last
};

}  // namespace quenlix::device_sim
