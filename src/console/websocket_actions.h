// The action dispatcher of the console: every data frame a page sends names
// an action; this runs it and says what, if anything, goes back.
#pragma once

#include <string>
#include <string_view>

// Runs the action of the frame `payload` for the client `client_key` (its
// ip:port, which device commands carry as "TimeStamp" so that the device's
// answer finds the page again). `reply` is empty on entry.
//  -1  empty payload; nothing is sent
//   0  nothing to send (heartbeat, command without immediate notice,
//      unknown action, missing members)
//   1  send `reply` as one text frame (possibly empty)
// Main thread only.
int run_console_action(std::string_view payload, std::string& reply, const std::string& client_key);
