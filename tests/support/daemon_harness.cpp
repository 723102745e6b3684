/*
 * Builds the surroundings of a daemon under test, runs it and takes everything down again. The
 * constructor mounts a private /run, makes the network interface, starts the broker and writes the
 * configuration; start() then launches the daemon and polls its port. Processes go through spawn()
 * into child_process, which owns the pid and keeps the exit status once reaped. Output goes to
 * files in the scratch directory, which the accessors reread on each call. The destructor undoes
 * just the steps whose flags are set.
 */
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace quenlix::test {

namespace {

constexpr unsigned short kHttpPort = 8090;
constexpr unsigned short kBrokerPort = 1883;
constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kDaemonName = "daemon";

// Anonymous clients on loopback only. The namespace's root is an ordinary
// user outside, so the broker must not try to switch users.
constexpr const char* kBrokerConfig =
    "listener 1883 127.0.0.1\n"
    "allow_anonymous true\n"
    "user root\n";

// The result points into the strings of `argv`, which must therefore outlive it. exec needs the
// closing null pointer.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  for (const std::string& arg : argv) result.push_back(const_cast<char*>(arg.c_str()));
  result.push_back(nullptr);
  return result;
}

// Starts `argv` with the given descriptors as stdout and stderr, in `cwd`
// (empty: the current directory). Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const char* out,
            const char* err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so relative output paths are resolved before
  // the directory changes.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  std::vector<char*> args = c_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// An exit with status 3 gives 3, while death by SIGABRT (6) gives -6.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a limit of 0ms evaluates the condition once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

int run_command(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, "", "/dev/null", "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_answers(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

child_process::child_process(const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd,
                             const std::filesystem::path& stdout_path,
                             const std::filesystem::path& stderr_path)
    : pid_(spawn(argv, cwd.string(), stdout_path.c_str(), stderr_path.c_str())) {
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

child_process::~child_process() { stop(); }

// The source is left with pid -1, so its destructor stops nothing and each process has a single
// owner.
child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    // The process held until now is ended and reaped first; overwriting its pid would lose track
    // of it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

bool child_process::running() {
  // Once the status is stored, waitpid must not be called again: the pid is free for reuse by
  // another process.
  if (pid_ < 0 || status_) return false;
  int status = 0;
  pid_t reaped = waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) {
    status_ = decode_status(status);
    return false;
  }
  // With WNOHANG, 0 means the child is still alive. An error (-1) counts as not running and leaves
  // status_ empty.
  return reaped == 0;
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ < 0) return std::nullopt;
  // running() fills in status_ when it reaps the child, so the polling itself produces the result
  // returned below.
  wait_until([this] { return !running(); }, limit);
  return status_;
}

void child_process::stop() {
  if (pid_ < 0 || !running()) return;
  kill(pid_, SIGTERM);
  // SIGTERM gets ten seconds to work. SIGKILL cannot be caught or ignored, so the blocking waitpid
  // after it can do without a limit.
  if (!wait_exit(10s)) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = decode_status(status);
  }
}

daemon_harness::daemon_harness(harness_options options)
    : options_(std::move(options)), workdir_(scratch_.path() / kDaemonName) {
  std::filesystem::create_directory(workdir_);

  // A private /run: the daemon's pid file lands here, not on the host.
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error(std::string("mount tmpfs on /run: ") + strerror(errno));
  }
  // Set only after the mount succeeded, so that the destructor never unmounts a /run it did not
  // mount.
  run_mounted_ = true;

  if (options_.mac) {
    const std::string& name = options_.interface;
    run_command({"ip", "link", "del", name});  // left over by an aborted test
    if (run_command({"ip", "link", "add", name, "type", "veth", "peer", "name", "eth0peer"}) != 0 ||
        run_command({"ip", "link", "set", name, "address", *options_.mac}) != 0 ||
        run_command({"ip", "addr", "add", options_.ipv4, "brd", "+", "dev", name}) != 0 ||
        run_command({"ip", "link", "set", name, "up"}) != 0) {
      throw std::runtime_error("cannot make " + name);
    }
    eth0_made_ = true;
  }

  if (options_.broker) {
    write_text(scratch_.path() / "mosquitto.conf", options_.broker_config.empty()
                                                       ? std::string(kBrokerConfig)
                                                       : options_.broker_config);
    broker_ = child_process({kBroker, "-c", scratch_.file("mosquitto.conf")}, scratch_.path(),
                            scratch_.path() / "mosquitto.stdout",
                            scratch_.path() / "mosquitto.stderr");
    // Waiting also ends when the broker dies, which saves the full patience on a bad
    // configuration. The second check rejects a port answered by some other process after the
    // broker has ended.
    if (!wait_until([this] { return port_answers(options_.broker_port) || !broker_.running(); }) ||
        !broker_.running()) {
      throw std::runtime_error("mosquitto did not start: " +
                               read_text(scratch_.path() / "mosquitto.stderr"));
    }
  }
  write_config(workdir_);
}

daemon_harness::~daemon_harness() {
  // Must run before stop(), after which an ended daemon would look normal. stop_daemon() clears
  // the flag, so a requested end is not reported.
  if (daemon_started_ && !daemon_.running()) {
    ADD_FAILURE() << "the daemon ended by itself with status " << daemon_.wait_exit(0ms).value_or(-1)
                  << "\nstderr:\n" << daemon_stderr();
  }
  // The daemon goes before the broker, so it does not see its connection drop, and both go before
  // the interface and /run they use.
  daemon_.stop();
  broker_.stop();
  // Deleting one end of a veth pair removes its peer as well.
  if (eth0_made_) run_command({"ip", "link", "del", options_.interface});
  // MNT_DETACH lets the unmount succeed even while something still holds a file open there.
  if (run_mounted_) umount2("/run", MNT_DETACH);
}

void daemon_harness::write_config(const std::filesystem::path& dir) const {
  if (!options_.quenlix_ini.empty()) write_text(dir / "quenlix.ini", options_.quenlix_ini);
  write_text(dir / "quenlix.conf", options_.quenlix_conf);
}

child_process daemon_harness::launch(const std::filesystem::path& dir, const std::string& name) {
  // The launcher's words come first, then the daemon's path and its arguments. With a launcher
  // set, the pid is the launcher's, and becomes the daemon's only if it execs it.
  std::vector<std::string> argv = options_.launcher;
  argv.push_back(QUENLIX_DAEMON_PATH);
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  return child_process(argv, dir, scratch_.path() / (name + ".stdout"),
                       scratch_.path() / (name + ".stderr"));
}

bool daemon_harness::start() {
  daemon_ = launch(workdir_, kDaemonName);
  bool up = wait_until([this] { return !daemon_.running() || port_answers(kHttpPort); });
  // An answering port is not enough: the daemon itself must still be running.
  if (!up || !daemon_.running()) {
    ADD_FAILURE() << "the daemon did not come up\nstdout:\n"
                  << daemon_stdout() << "\nstderr:\n"
                  << daemon_stderr();
    return false;
  }
  daemon_started_ = true;
  return true;
}

// `name` serves as both directory and output file prefix, so it must differ from "daemon" and from
// names already used. The caller owns the returned process; declared after the harness, it is
// stopped before the surroundings are removed.
child_process daemon_harness::start_another(const std::string& name) {
  std::filesystem::path dir = scratch_.path() / name;
  std::filesystem::create_directory(dir);
  write_config(dir);
  return launch(dir, name);
}

std::string daemon_harness::broker_output() const {
  return read_text(scratch_.path() / "mosquitto.stdout") +
         read_text(scratch_.path() / "mosquitto.stderr");
}

std::optional<int> daemon_harness::stop_daemon(int signal, std::chrono::milliseconds limit) {
  if (daemon_.running()) kill(daemon_.pid(), signal);
  std::optional<int> status = daemon_.wait_exit(limit);
  // On a timeout the flag stays set, so the destructor still reports a daemon that ends later by
  // itself.
  if (status) daemon_started_ = false;
  return status;
}

std::string daemon_harness::broker_log() const {
  return read_text(scratch_.path() / "mosquitto.stderr");
}

std::string daemon_harness::daemon_stdout() const { return stdout_of(kDaemonName); }
std::string daemon_harness::daemon_stderr() const { return stderr_of(kDaemonName); }

std::string daemon_harness::stdout_of(const std::string& name) const {
  return read_text(scratch_.path() / (name + ".stdout"));
}

std::string daemon_harness::stderr_of(const std::string& name) const {
  return read_text(scratch_.path() / (name + ".stderr"));
}

bool daemon_harness::wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) {
  // Each poll rereads the whole file, so text written before the call counts too.
  return wait_until([&] { return daemon_stdout().find(text) != std::string::npos; }, limit);
}

}  // namespace quenlix::test
