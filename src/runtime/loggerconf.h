// Reads the logger's configuration file and sets up the sinks it chooses.
#pragma once

#include <string>
#include <vector>

// Returns 1 when at least one sink was chosen and every chosen sink was set
// up, 0 otherwise (messages on stderr). Never ends the process.
int logger_configure(const char* filename);

// Every problem of the configuration file `filename` that makes the daemon
// log otherwise than the file seems to say: a file that cannot be read (the
// daemon then logs nothing), a key it does not know (blanks around '=' make
// one), a value a key does not take (a level, a logger, a stream, a number
// such as maxFileSize=1M that is no whole number), a file logger without a
// file name, no logger at all, a level that hides the daemon's INFO lines.
// Each text begins with `filename` and, where it has one, the line. None
// when the file is usable. Sets nothing up.
std::vector<std::string> logger_check_configuration(const char* filename);
