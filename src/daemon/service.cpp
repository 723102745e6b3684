#include "daemon/service.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "backup/dbupload.h"
#include "certs/pem_sets.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/loggerconf.h"
#include "runtime/startup.h"

namespace {

// How long a stop waits for running backup unpacks. A device's backup that
// was acknowledged is unpacked whole before the daemon ends; the service
// manager allows more than this before it kills (TimeoutStopSec).
constexpr std::chrono::seconds kUnpackPatience{60};

constexpr int kServiceSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

sigset_t service_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kServiceSignals) sigaddset(&set, signal);
  return set;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    default: return "a signal";
  }
}

// Runs on the main thread, inside the signal's handler: no other event of
// the main thread is handled from here on. The link and heartbeat threads
// are never joined, so the process ends without destroying the statics
// they use.
[[noreturn]] void orderly_stop(int signal, const std::function<void()>& stop_accepting) {
  LOG_INFO("Received %s: stopping\n", signal_name(signal));
  stop_accepting();
  abandon_receiving_backups();
  if (!wait_for_unpacks(kUnpackPatience)) {
    LOG_INFO(
        "A backup unpack still runs after %lld s: stopping without it, its archive "
        "removed\n",
        static_cast<long long>(kUnpackPatience.count()));
    abandon_running_unpacks();
  }
  LOG_INFO("quenlix stopped\n");
  pidfile_remove();
  logger_flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

void reopen_log(int signal) {
  if (logger_reopen() == 1) {
    LOG_INFO("Received %s: log file reopened\n", signal_name(signal));
  } else {
    LOG_INFO("Received %s: no log file reopened\n", signal_name(signal));
  }
}

// Waits for the next signal of `signals` and handles it.
void wait_for_signal(const std::shared_ptr<boost::asio::signal_set>& signals,
                     const std::shared_ptr<std::function<void()>>& stop_accepting) {
  signals->async_wait(
      [signals, stop_accepting](const boost::system::error_code& error, int signal) {
        if (error) return;
        if (signal == SIGTERM || signal == SIGINT) orderly_stop(signal, *stop_accepting);
        reopen_log(signal);
        wait_for_signal(signals, stop_accepting);
      });
}

}  // namespace

std::vector<std::string> settings_problems(const std::string& ini_path,
                                           const std::string& conf_path) {
  // The certificate fingerprints are keys of the settings file too.
  std::vector<known_setting> fingerprints;
  for (const pem_set& set : pem_sets()) {
    for (const pem_file& file : set.files()) fingerprints.push_back({file.section, file.key});
  }
  std::vector<std::string> problems = config_check_file(ini_path.c_str(), fingerprints);
  for (std::string& problem : logger_check_configuration(conf_path.c_str())) {
    problems.push_back(std::move(problem));
  }
  return problems;
}

void hold_service_signals() {
  const sigset_t set = service_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handle_service_signals(boost::asio::io_context& io, std::function<void()> stop_accepting) {
  auto signals = std::make_shared<boost::asio::signal_set>(io);
  for (const int signal : kServiceSignals) signals->add(signal);
  wait_for_signal(signals, std::make_shared<std::function<void()>>(std::move(stop_accepting)));
  // Only the main thread takes them: the others started with them held.
  const sigset_t set = service_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
