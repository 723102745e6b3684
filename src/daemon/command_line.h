// The daemon's command line. Without arguments the daemon runs in the
// current directory.
#pragma once

#include <string>

struct command_line {
  enum class mode {
    run,      // start the daemon
    version,  // --version: print the version and end
    help,     // --help: print the usage and end
    check,    // --check: name every problem of the settings and end
  };
  mode what = mode::run;
  std::string workdir;  // --workdir DIR; empty: the current directory
  // --config-dir DIR: where quenlix.ini's settings and quenlix.conf are read
  // (the certificate fingerprints stay in the working directory's
  // quenlix.ini); empty: the working directory.
  std::string config_dir;
  std::string error;  // why the line cannot be understood; empty when it can
};

// Reads the arguments after the program's name. An unknown option, a
// missing directory after --workdir or --config-dir, or two modes at once
// set `error`.
command_line parse_command_line(int argc, const char* const* argv);

// The usage text --help prints (and a bad command line, on stderr).
extern const char kUsage[];
