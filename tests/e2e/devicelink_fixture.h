// What the device-link and console end-to-end tests share: the daemon linked
// to a broker with the device simulator playing the devices, and an operator
// console page on a real WebSocket (console_page.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console_page.h"
#include "daemon_harness.h"

namespace quenlix::test {

// The daemon's serial number: the harness gives eth0 the MAC 00:11:22:33:44:55.
inline constexpr const char* kDaemonSerial = "2000122334455";
inline constexpr const char* kSubscribed = "mqtt Subscription acknowledged (msg_id: ";

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The daemon, its broker and the simulator. The simulator is started (and
// subscribed) before the daemon, and the daemon counts as linked once both of
// its subscriptions are acknowledged.
class linked_daemon {
 public:
  explicit linked_daemon(harness_options options = {}) : harness_(std::move(options)) {}
  ~linked_daemon() { sim_.stop(); }

  // Starts the simulator with `args` (the serial numbers it plays among them)
  // on `broker`, then the daemon, and waits for both links.
  bool start(const std::vector<std::string>& args, const std::string& broker = "127.0.0.1:1883") {
    if (!start_sim(args, broker)) return false;
    if (!harness_.start()) return false;
    if (!harness_.wait_for_stdout(kSubscribed) ||
        !wait_until([&] { return count_of(harness_.daemon_stdout(), kSubscribed) >= 2; })) {
      ADD_FAILURE() << "the daemon did not link\n" << harness_.daemon_stdout();
      return false;
    }
    return true;
  }

  bool start_sim(std::vector<std::string> args, const std::string& broker) {
    args.insert(args.begin(), {QUENLIX_DEVICE_SIM_PATH, "--broker", broker, "--log",
                               sim_dir_.file("sim.log")});
    sim_ = child_process(args, sim_dir_.path(), sim_dir_.path() / "sim.stdout",
                         sim_dir_.path() / "sim.stderr");
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--serial" && !wait_for_sim("subscribed " + args[i + 1] + "\n")) {
        ADD_FAILURE() << "the simulator did not subscribe " << args[i + 1] << "\n"
                      << sim_log() << read_text(sim_dir_.path() / "sim.stderr");
        return false;
      }
    }
    return true;
  }

  daemon_harness& harness() { return harness_; }
  std::string sim_log() const { return read_text(sim_dir_.path() / "sim.log"); }
  bool wait_for_sim(std::string_view text, std::chrono::milliseconds limit = kPatience) {
    return wait_until([&] { return sim_log().find(text) != std::string::npos; }, limit);
  }

 private:
  daemon_harness harness_;
  scratch_dir sim_dir_;
  child_process sim_;
};

// A broker of the test's own on 127.0.0.1:1884, which the test stops and
// starts again.
class own_broker {
 public:
  own_broker() {
    write_text(dir_.path() / "mosquitto.conf",
               "listener 1884 127.0.0.1\nallow_anonymous true\nuser root\n");
  }
  bool start() {
    process_ = child_process({"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
                             dir_.path(), dir_.path() / "out", dir_.path() / "err");
    return wait_until([&] { return port_answers(1884) || !process_.running(); }) &&
           process_.running();
  }
  void stop() { process_.stop(); }

 private:
  scratch_dir dir_;
  child_process process_;
};

// The "data" object text inside an answer the simulator sent, which is
// {"action":...,"data":{...}} with nothing after the object.
inline std::string data_text(const std::string& answer) {
  const std::size_t at = answer.find("\"data\":");
  if (at == std::string::npos || answer.size() < at + 8) return {};
  return answer.substr(at + 7, answer.size() - at - 8);
}

}  // namespace quenlix::test
