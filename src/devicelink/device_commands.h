// The REST functions that command one device over the broker, and the link
// status query. Main thread: the dispatcher calls them (the publish itself
// may run on any thread).
#pragma once

#include <string_view>

// Kind 2 (asynchronous): `out` holds the caller's client key on entry.
int reNewTutkUidFun(char* out, std::string_view params);
int DeviceRebootFun(char* out, std::string_view params);
int DeviceALiveFun(char* out, std::string_view params);
// Kind 0 (fixed buffer).
int DeviceDBrestoreFileFun(char* out, std::string_view params);
int mqttAliveStatFun(char* out, std::string_view params);
