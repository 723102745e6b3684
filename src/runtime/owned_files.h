// The files the daemon itself keeps: its settings, the logger's
// configuration and log files, the identity database and its journals, the
// pid file. Requests that name a file to read (the licence import) must never
// reach one of them: the settings hold the cipher keys, and a log file holds
// whatever a client managed to have logged.
//
// Any thread; paths are added at start-up, before the requests that ask.
#pragma once

#include <string>

// Adds `path` to the daemon's files. It need not exist yet: each question
// looks at what the path names at that moment.
void own_file(std::string path);

// True when `path` names one of the daemon's files: the same file (device
// and inode, links followed) as a path added with own_file.
bool is_owned_file(const std::string& path);
