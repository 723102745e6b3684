// How the daemon behaves as a service: the settings problems it names
// (--check, and warnings at start), and its signals.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

// Every problem of the settings file `ini_path` and the logger's
// configuration `conf_path` that the daemon can name without running, one
// line of text each.
std::vector<std::string> settings_problems(const std::string& ini_path,
                                           const std::string& conf_path);

// Holds back the signals handle_service_signals handles, for the calling
// thread and every thread it starts from now on: one that comes during
// start-up waits for the handler instead of ending the daemon unordered.
// Call first thing in main.
void hold_service_signals();

// From now on, on `io`'s thread: SIGTERM and SIGINT stop the daemon in
// order (stop_accepting, uploads still being received removed, running
// backup unpacks awaited for at most a minute, the archives of any still
// running then removed, the stop logged, the pid file removed, exit 0);
// SIGHUP and SIGUSR1 reopen the log file. Lets the held signals reach the
// calling thread (the main one) again.
void handle_service_signals(boost::asio::io_context& io, std::function<void()> stop_accepting);
