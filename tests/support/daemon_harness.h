// The end-to-end harness: the real daemon in a fresh working directory, inside
// the private user, network and mount namespace the test process entered at
// start (e2e_main.cpp), with a mosquitto broker on 127.0.0.1:1883 and, when
// asked, a veth named eth0. Everything it starts is stopped at destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace quenlix::test {

using namespace std::chrono_literals;

// How long a condition may take before a test gives up on it. Generous, so a
// loaded machine under the sanitizers does not fail a sound test; polling
// ends as soon as the condition holds.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

// Runs a program to its end with stdin, stdout and stderr on /dev/null;
// returns its exit status, or -1 when it could not be run or was killed.
int run_command(const std::vector<std::string>& argv);

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool port_answers(unsigned short port);

// A started program. Killed (if still running) and reaped at destruction.
class child_process {
 public:
  child_process() = default;
  // Starts `argv` in `cwd` with stdout and stderr written to the two files.
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                const std::filesystem::path& stdout_path,
                const std::filesystem::path& stderr_path);
  ~child_process();
  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&& other) noexcept;

  pid_t pid() const { return pid_; }
  // True while the program runs.
  bool running();
  // The exit status once the program has ended within `limit` (a negative
  // signal number when a signal ended it), or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience);
  // Ends the program (SIGTERM, then SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;                // -1 when nothing was started
  std::optional<int> status_;     // set once reaped
};

struct harness_options {
  std::optional<std::string> mac = "00:11:22:33:44:55";  // eth0's MAC; nullopt: no eth0
  std::string interface = "eth0";                        // the name the veth of `mac` gets
  std::string ipv4 = "192.0.2.10/24";  // eth0's address, from a range never routed
  bool broker = true;                  // start mosquitto on 127.0.0.1:1883
  // The broker's mosquitto.conf in place of the anonymous loopback one, and
  // the port it listens on.
  std::string broker_config;
  unsigned short broker_port = 1883;
  std::string quenlix_ini;             // "./quenlix.ini", written when not empty
  // "quenlix.conf": console logging to stdout, where the harness reads it.
  std::string quenlix_conf = "logger=console\nlogger.console.output=stdout\n";
  // Put before the daemon's own command line (a program that runs it as
  // another user, say); empty: the daemon is started itself.
  std::vector<std::string> launcher;
  // The daemon's arguments.
  std::vector<std::string> arguments;
};

class daemon_harness {
 public:
  explicit daemon_harness(harness_options options = {});
  ~daemon_harness();
  daemon_harness(const daemon_harness&) = delete;
  daemon_harness& operator=(const daemon_harness&) = delete;

  // Starts the daemon and waits until port 8090 answers. False (with the
  // daemon's output in the test log) when it ended or never answered.
  bool start();

  // Sends `signal` to the daemon and waits until it has ended: its exit
  // status (a negative signal number when a signal ended it), or nullopt
  // when it still runs after `limit`. It is not expected to run afterwards.
  std::optional<int> stop_daemon(int signal, std::chrono::milliseconds limit = kPatience);

  // What the broker logged so far (connections and disconnections).
  std::string broker_log() const;

  // Starts one more daemon in a working directory of its own, with the same
  // configuration files, and returns it without waiting.
  child_process start_another(const std::string& name);

  // The daemon's working directory: quenlix.ini, quenlix.conf, web/, the
  // database and any log file live here.
  const std::filesystem::path& workdir() const { return workdir_; }
  child_process& daemon() { return daemon_; }
  std::string daemon_stdout() const;
  std::string daemon_stderr() const;
  // Waits until the daemon's stdout holds `text`.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds limit = kPatience);

  // The output files of a process started by start_another(name).
  std::string stdout_of(const std::string& name) const;
  std::string stderr_of(const std::string& name) const;
  // What the broker wrote to stdout and stderr.
  std::string broker_output() const;

 private:
  child_process launch(const std::filesystem::path& dir, const std::string& name);
  void write_config(const std::filesystem::path& dir) const;

  harness_options options_;
  scratch_dir scratch_;               // output files and working directories
  std::filesystem::path workdir_;     // the daemon's working directory
  bool run_mounted_ = false;          // a private tmpfs is on /run
  bool eth0_made_ = false;            // the veth pair exists
  child_process broker_;
  child_process daemon_;
  bool daemon_started_ = false;       // start() got the daemon up
};

}  // namespace quenlix::test
