// The devices of one command line on one broker connection: routes each
// command to the device whose topic it came on, publishes the answers and
// the heartbeats, and logs every event.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "answers.h"
#include "broker_link.h"
#include "device.h"
#include "event_log.h"
#include "options.h"

namespace quenlix::device_sim {

class simulator final : private link_listener {
 public:
  // `log` must outlive the simulator.
  simulator(const sim_options& options, event_log& log);
  simulator(const simulator&) = delete;
  simulator& operator=(const simulator&) = delete;

  // Serves until `stop_requested` becomes non-zero (a signal handler sets
  // it), then leaves the broker.
  void run(const volatile std::sig_atomic_t& stop_requested);

 private:
  struct played_device {
    device state;
    std::chrono::steady_clock::time_point next_heartbeat{};  // due at once when first connected
  };

  void on_connected() override;
  void on_subscribed(int message_id) override;
  void on_message(std::string_view topic, std::string_view payload) override;
  void on_disconnected(std::string_view reason) override;

  void send(const message& out);
  void send_due_heartbeats();
  played_device* find(std::string_view topic);

  event_log& log_;
  const std::string broker_;              // HOST:PORT, for the log
  const std::string heartbeat_topic_;
  std::vector<played_device> devices_;
  std::map<int, std::string> pending_subscriptions_;  // message id -> topic, until acknowledged
  broker_link link_;                      // last: it reports to the members above
};

}  // namespace quenlix::device_sim
