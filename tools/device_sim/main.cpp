// quenlix-device-sim: field devices on an MQTT broker, answering the daemon's
// commands. Run with --help for the command line and the answers.
#include <signal.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "broker_link.h"
#include "event_log.h"
#include "options.h"
#include "simulator.h"

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

extern "C" void request_stop(int) { g_stop_requested = 1; }

// Without SA_RESTART, so that a signal also cuts short a wait on the broker.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a broker gone mid-write is a lost link, not the end
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlix::device_sim;
  const std::string_view program = argc > 0 ? argv[0] : "quenlix-device-sim";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  parsed_options parsed = parse_options(args);
  if (parsed.help) {
    std::cout << usage(program);
    return 0;
  }
  if (!parsed.options) {
    std::cerr << program << ": " << parsed.error << " (see --help)\n";
    return 2;
  }
  const sim_options& options = *parsed.options;

  std::ofstream log_file;
  if (!options.log_path.empty()) {
    log_file.open(options.log_path, std::ios::app);
    if (!log_file) {
      std::cerr << program << ": cannot open " << options.log_path << " for writing\n";
      return 1;
    }
  }
  event_log log(options.log_path.empty() ? std::cout : log_file);

  install_stop_handlers();
  try {
    mosquitto_library library;
    simulator devices(options, log);
    devices.run(g_stop_requested);
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << '\n';
    return 1;
  }
  return 0;
}
