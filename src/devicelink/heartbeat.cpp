// The heartbeat thread. Its heartbeat comes back to the daemon through the
// broker (the daemon listens on its own serial number), which is how the
// daemon sees that the link works end to end.
#include "devicelink/heartbeat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "devicelink/openbox.h"
#include "runtime/config.h"
#include "runtime/json_text.h"
#include "runtime/logger.h"

namespace {

constexpr const char* kHeartbeatTemplate =
    "{\"action\":\"heartbeat\",\"data\":{\"SerialNo\":\"%s\"}}";
constexpr auto kTick = std::chrono::seconds(2);
constexpr int kTicksPerCycle = 30;  // one heartbeat or restart a minute

}  // namespace

std::string heartbeat_text(const char* serial_no) {
  const std::string serial = json_escape(serial_no != nullptr ? serial_no : "");
  const int length = std::snprintf(nullptr, 0, kHeartbeatTemplate, serial.c_str());
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, kHeartbeatTemplate, serial.c_str());
  return text;
}

void heartbeat_cycle_end(mqtt_option& record, const std::string& heartbeat) {
  if (record.exit_status == -1) {
    mqtt_client(&record);
  } else if (record.connection) {
    // The daemon's own serial number is its first topic. mqtt_publish goes
    // through the process's link, mqtt_var, which is this record.
    const std::string_view topic(record.topics[0],
                                 strnlen(record.topics[0], sizeof record.topics[0]));
    mqtt_publish(topic, heartbeat);
  }
}

void ThreadTimerEvent() {
  LOG_INFO("Start Thread Timer Event\n");
  const std::string heartbeat = heartbeat_text(g_uConfig.serial_no);
  for (;;) {
    for (int tick = 0; tick < kTicksPerCycle; ++tick) {
      std::this_thread::sleep_for(kTick);
      openbox_time_check();
    }
    heartbeat_cycle_end(*mqtt_var, heartbeat);
  }
}

void start_timer_thread() {
  try {
    std::thread(ThreadTimerEvent).detach();
  } catch (const std::exception&) {  // no thread, or no memory for one
    LOG_INFO("error in create Thread timerevent!!\n");
    std::exit(-1);
  }
}
