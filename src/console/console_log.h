// The console logs every line under the HTTP server's source name, as the
// rest of the front end does.
#pragma once

#include "runtime/logger.h"

inline constexpr const char* kConsoleLogSource = "http_restful_server";
