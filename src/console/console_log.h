// Every line of the console is logged at INFO under the HTTP server's source
// name, as the rest of the front end logs.
#pragma once

#include "runtime/logger.h"

#define CONSOLE_LOG(...) logger_log(LogLevel_INFO, "http_restful_server", __LINE__, __VA_ARGS__)
