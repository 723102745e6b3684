// Reads the logger's configuration file and sets up the sinks it chooses.
#pragma once

// Returns 1 when at least one sink was chosen and every chosen sink was set
// up, 0 otherwise (messages on stderr). Never ends the process.
int logger_configure(const char* filename);
