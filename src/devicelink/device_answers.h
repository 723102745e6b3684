// What the devices send the daemon: heartbeats become the alive record,
// answers go back to the console page or parked REST request whose client
// key they carry in "TimeStamp". Where an answer goes is decided here; how
// it is delivered is the business of the sink the daemon wires.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where routed answers are delivered. Each runs on the main thread and says
// whether the client was there to take it.
struct device_answer_sink {
  // A text for the console page of `client_key`, sent as one frame.
  std::function<bool(const std::string& client_key, std::string_view text)> to_console;
  // A device's "text" for the REST request parked under `client_key`.
  std::function<bool(const std::string& client_key, std::string_view result)> to_parked_request;
};

// Puts `sink` in place; set once at start-up, before the link starts. An
// answer routed while a member is empty is dropped.
void set_device_answer_sink(device_answer_sink sink);

// Takes one incoming message on the MQTT thread: one that can be routed is
// posted to main_io() as it stands, once, and routed there; the MQTT thread
// keeps no state of its own.
void on_device_message(std::string_view topic, std::string_view payload);

// Routes one message on the main thread: a heartbeat is recorded, an answer
// handed to the sink.
void route_device_message(std::string_view topic, std::string_view payload);

// The last heartbeat seen. Main thread only.
struct alive_record {
  std::string alive_mess;       // at most 127 characters; "\"\"" before any heartbeat
  std::string alive_timestamp;  // "YYYY/MM/DD hh:mm:ss" local time, empty before
  int mqtt_alive_cnt = 0;       // 5 once a heartbeat has been seen
};
alive_record alive_snapshot();
// Seconds since the last heartbeat; nothing before the first. Main thread only.
std::optional<double> heartbeat_age_seconds();
// Back to the start-up state. For tests.
void alive_reset_for_test();
