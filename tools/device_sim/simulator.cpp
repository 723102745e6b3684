/*
 * Drives everything from one loop: each turn polls the link, whose callbacks run inside that poll,
 * and then sends the heartbeats that are due. An incoming message is logged, matched to a device
 * by topic, passed to react(), and its answer published through send(). Subscriptions are renewed
 * on each connection.
 */
#include "simulator.h"

#include <unistd.h>

namespace quenlix::device_sim {
namespace {

using namespace std::chrono_literals;

// How long one turn of the loop may wait for the broker: bounds how late a
// heartbeat or the reaction to a signal can be.
constexpr std::chrono::milliseconds kTurn = 100ms;

// The process id keeps simulators running side by side on one machine apart, as a broker drops a
// client when another connects with the same id.
std::string client_id() { return "quenlix-sim-" + std::to_string(getpid()); }

}  // namespace

simulator::simulator(const sim_options& options, event_log& log)
    : log_(log),
      broker_(options.broker_host + ":" + std::to_string(options.broker_port)),
      heartbeat_topic_(options.heartbeat_topic),
      link_(options.broker_host, options.broker_port, client_id(), *this) {
  // Filling the list after link_ is built is fine, because the link connects on the first poll().
  for (const device_settings& settings : options.devices) {
    devices_.push_back({device{settings}});
  }
}

void simulator::run(const volatile std::sig_atomic_t& stop_requested) {
  while (stop_requested == 0) {
    link_.poll(kTurn);
    if (link_.connected()) send_due_heartbeats();
  }
  link_.disconnect();
}

void simulator::on_connected() {
  log_.write("connected", broker_);
  // Message ids left from the previous connection will not be acknowledged on this one and could
  // be mistaken for new ones.
  pending_subscriptions_.clear();
  for (const played_device& played : devices_) {
    const std::string& topic = played.state.settings.serial;
    std::string why;
    if (auto message_id = link_.subscribe(topic, why)) {
      pending_subscriptions_[*message_id] = topic;
    } else {
      log_.write("unsent", topic, "subscription: " + why);
    }
  }
}

void simulator::on_subscribed(int message_id) {
  auto pending = pending_subscriptions_.find(message_id);
  if (pending == pending_subscriptions_.end()) return;
  log_.write("subscribed", pending->second);
  pending_subscriptions_.erase(pending);
}

void simulator::on_message(std::string_view topic, std::string_view payload) {
  log_.write("recv", topic, payload);
  played_device* played = find(topic);
  if (played == nullptr) {
    log_.write("ignored", topic, "no device listens here");
    return;
  }
  // Returning before react() leaves the box step of a silent device unchanged.
  if (played->state.settings.silent) return;
  reaction result = react(played->state, payload);
  if (result.answer) {
    send(*result.answer);
  } else {
    log_.write("ignored", topic, result.ignored_because);
  }
}

void simulator::on_disconnected(std::string_view reason) {
  log_.write("disconnected", broker_, reason);
}

void simulator::send(const message& out) {
  const std::string why_not = link_.publish(out.topic, out.payload);
  if (why_not.empty()) {
    log_.write("send", out.topic, out.payload);
  } else {
    log_.write("unsent", out.topic, why_not);
  }
}

void simulator::send_due_heartbeats() {
  const auto now = std::chrono::steady_clock::now();
  for (played_device& played : devices_) {
    const device_settings& settings = played.state.settings;
    if (settings.heartbeat_every == 0s || now < played.next_heartbeat) continue;
    // Counted from now rather than from the missed due time, so a long outage is followed by one
    // heartbeat, not a burst. It moves on even if the send fails.
    played.next_heartbeat = now + settings.heartbeat_every;
    send({heartbeat_topic_, heartbeat_payload(settings)});
  }
}

// The pointer stays valid because devices_ grows only in the constructor.
simulator::played_device* simulator::find(std::string_view topic) {
  for (played_device& played : devices_) {
    if (played.state.settings.serial == topic) return &played;
  }
  return nullptr;
}

}  // namespace quenlix::device_sim
