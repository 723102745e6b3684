/*
 * Turns the arguments into a command_line value and holds the usage text; printing and changing
 * directory are left to the caller. One pass from left to right fills in the mode and directories,
 * and the first argument that cannot be used ends it with `error` set. The caller has to test
 * `error` before it acts on the other fields.
 */
#include "daemon/command_line.h"

#include <string_view>

const char kUsage[] =
    "usage: quenlix [--workdir DIR] [--config-dir DIR] [--check | --version | --help]\n"
    "\n"
    "Runs the quenlix daemon in the foreground in its working directory, which\n"
    "holds quenlix.ini, quenlix.conf, locallicense.db and web/.\n"
    "\n"
    "  --workdir DIR     use DIR as the working directory (default: the current one)\n"
    "  --config-dir DIR  read the settings of quenlix.ini and the logger's quenlix.conf\n"
    "                    from DIR; the certificate fingerprints stay in the working\n"
    "                    directory's quenlix.ini (default: the working directory)\n"
    "  --check           read quenlix.ini and quenlix.conf, name every problem and\n"
    "                    exit with status 1 when there is one, 0 otherwise\n"
    "  --version         print the version and exit\n"
    "  --help            print this text and exit\n"
    "\n"
    "SIGTERM and SIGINT stop the daemon in order; SIGHUP and SIGUSR1 reopen its\n"
    "log file.\n";

namespace {

// The field an option that names a directory fills, or nullptr.
std::string* directory_option(command_line& line, std::string_view arg) {
  // The pointer leads into `line`, so a repeated option overwrites the earlier directory and the
  // last one wins.
  if (arg == "--workdir") return &line.workdir;
  if (arg == "--config-dir") return &line.config_dir;
  return nullptr;
}

}  // namespace

command_line parse_command_line(int argc, const char* const* argv) {
  command_line line;
  bool mode_given = false;
  const auto set_mode = [&](command_line::mode what, std::string_view name) {
    // `what` starts as run, so only mode_given tells a first mode from a second: `--check --check`
    // passes, `--check --help` is an error.
    if (mode_given && line.what != what) {
      line.error = "quenlix: " + std::string(name) + " cannot be combined with another mode";
    }
    line.what = what;
    mode_given = true;
  };
  for (int i = 1; i < argc && line.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      set_mode(command_line::mode::version, arg);
    } else if (arg == "--help" || arg == "-h") {
      set_mode(command_line::mode::help, arg);
    } else if (arg == "--check") {
      set_mode(command_line::mode::check, arg);
    } else if (std::string* dir = directory_option(line, arg)) {
      // The bound comes first because argv[argc] is null and must not become a string_view. An
      // empty name is refused since an empty field means the option was not given.
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        line.error = "quenlix: " + std::string(arg) + " needs a directory";
      } else {
        *dir = argv[++i];
      }
    } else {
      line.error = "quenlix: unknown argument " + std::string(arg);
    }
  }
  return line;
}
