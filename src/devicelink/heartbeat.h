// The heartbeat thread: a 2-second tick for the box-opening countdown, and
// every 30th tick a heartbeat on the daemon's topic or a restart of the link.
#pragma once

#include <string>

#include "devicelink/mqtt_link.h"

// The heartbeat text of the daemon with serial number `serial_no`.
std::string heartbeat_text(const char* serial_no);

// The end of one 60-second cycle: restarts the MQTT thread when it has ended,
// else publishes `heartbeat` on the daemon's topic while the link is usable.
void heartbeat_cycle_end(mqtt_option& record, const std::string& heartbeat);

// The thread's body; never returns.
[[noreturn]] void ThreadTimerEvent();

// Starts ThreadTimerEvent on its own thread (detached: it runs for the life
// of the process). Ends the process with status -1 when it cannot.
void start_timer_thread();
