// How devices get their P2P UID, and how operators exchange the UIDs of two
// devices.
#pragma once

#include <string>
#include <string_view>

// REST, fixed buffer: a device asks for its UID.
int gettutkuid(char* out, std::string_view params);
// REST, fixed buffer: an operator tool exchanges the UIDs of two devices.
int changeTutkUidFun(char* out, std::string_view params);
