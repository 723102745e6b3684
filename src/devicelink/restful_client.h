// What the devices send the daemon: heartbeats become the alive record,
// answers go back to the console page or parked REST request whose client
// key they carry in "TimeStamp".
#pragma once

#include <string>
#include <string_view>

// Handles one incoming message; runs on the MQTT thread. Texts for
// main-thread connections are posted to main_io(), which looks the client
// key up again and sends, or drops them.
void on_device_message(std::string_view topic, std::string_view payload);

// The last heartbeat seen, copied under its lock.
struct alive_record {
  std::string alive_mess;       // at most 127 characters; "\"\"" before any heartbeat
  std::string alive_timestamp;  // "YYYY/MM/DD hh:mm:ss" local time, empty before
  int mqtt_alive_cnt = 0;       // 5 once a heartbeat has been seen
};
alive_record alive_snapshot();
// Back to the start-up state. For tests.
void alive_reset_for_test();
