// Reads "key=value" lines of the logger's configuration file and sets up the
// sinks they choose. Level and flush interval take effect as they are read;
// the sinks are set up once the whole file has been read.
#include "runtime/loggerconf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/logger.h"

namespace {

constexpr int kConsoleSink = 1;
constexpr int kFileSink = 2;
constexpr int kPieceSize = 512;               // at most 511 characters per piece
constexpr std::size_t kNameCopyLength = 256;  // characters of a file name kept

// What the file chose so far; handed to the sink set-up at the end.
struct parse_state {
  int sinks = 0;
  FILE* console_stream = nullptr;  // nullptr: standard output
  char filename[kNameCopyLength + 1] = {};
  long max_file_size = 0;
  unsigned char max_backup_files = 0;
};

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<FILE, file_closer>;

// A decimal integer as the C library reads it; text that is no number is 0.
long read_decimal(const char* text) { return std::strtol(text, nullptr, 10); }

void set_level(parse_state&, const char* value) {
  constexpr char kInvalid[] = "ERROR: loggerconf: Invalid level: `%s`\n";
  constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (int level = LogLevel_TRACE; level <= LogLevel_FATAL; ++level) {
    if (kNames[level] == value) {
      logger_setLevel(level);
      return;
    }
  }
  std::fprintf(stderr, kInvalid, value);
}

void set_auto_flush(parse_state&, const char* value) { logger_autoFlush(read_decimal(value)); }

void add_logger(parse_state& state, const char* value) {
  constexpr char kInvalid[] = "ERROR: loggerconf: Invalid logger: `%s`\n";
  const std::string_view name = value;
  if (name == "console") {
    state.sinks |= kConsoleSink;
  } else if (name == "file") {
    state.sinks |= kFileSink;
  } else {
    std::fprintf(stderr, kInvalid, value);
    state.sinks = 0;
  }
}

void set_console_output(parse_state& state, const char* value) {
  constexpr char kInvalid[] = "ERROR: loggerconf: Invalid logger.console.output: `%s`\n";
  const std::string_view name = value;
  if (name == "stdout") {
    state.console_stream = stdout;
  } else if (name == "stderr") {
    state.console_stream = stderr;
  } else {
    std::fprintf(stderr, kInvalid, value);
    state.console_stream = nullptr;
  }
}

// Keeps at most 256 characters, always terminated; the file set-up refuses a
// name that long.
void set_filename(parse_state& state, const char* value) {
  std::snprintf(state.filename, sizeof state.filename, "%s", value);
}

void set_max_file_size(parse_state& state, const char* value) {
  state.max_file_size = read_decimal(value);
}

// The count is kept in one byte: values above 255 wrap modulo 256.
void set_max_backup_files(parse_state& state, const char* value) {
  constexpr char kInvalid[] = "ERROR: loggerconf: Invalid logger.file.maxBackupFiles: `%s`\n";
  const long count = read_decimal(value);
  if (count < 0) {
    std::fprintf(stderr, kInvalid, value);
    state.max_backup_files = 0;
    return;
  }
  state.max_backup_files = static_cast<unsigned char>(count % 256);
}

struct key_handler {
  std::string_view key;
  void (*apply)(parse_state&, const char* value);
};

constexpr key_handler kKeys[] = {
    {"level", set_level},
    {"autoFlush", set_auto_flush},
    {"logger", add_logger},
    {"logger.console.output", set_console_output},
    {"logger.file.filename", set_filename},
    {"logger.file.maxFileSize", set_max_file_size},
    {"logger.file.maxBackupFiles", set_max_backup_files},
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits one piece of a line: comment cut, white space trimmed, then
// key=value where the value ends at the next '='. Nothing is trimmed around
// the '='. A key without a value gets the empty value. False for a piece
// with nothing left.
bool split_piece(char* piece, const char*& key, const char*& value) {
  if (char* comment = std::strchr(piece, '#')) *comment = '\0';
  while (is_space(*piece)) ++piece;
  char* end = piece + std::strlen(piece);
  while (end > piece && is_space(end[-1])) --end;
  *end = '\0';
  if (*piece == '\0') return false;

  key = piece;
  value = "";
  if (char* equals = std::strchr(piece, '=')) {
    *equals = '\0';
    value = equals + 1;
    if (char* next = std::strchr(equals + 1, '=')) *next = '\0';
  }
  return true;
}

void apply_piece(parse_state& state, char* piece) {
  const char* key = nullptr;
  const char* value = nullptr;
  if (!split_piece(piece, key, value)) return;
  for (const key_handler& handler : kKeys) {
    if (handler.key == key) {
      handler.apply(state, value);
      return;
    }
  }
}

// True when the whole of `text` is one decimal integer (a sign allowed).
bool is_whole_number(const char* text) {
  if (*text == '-' || *text == '+') ++text;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// One value's problem, or empty when `key` takes `value`.
std::string value_problem(std::string_view key, const char* value) {
  const std::string quoted = std::string("`") + value + "`";
  if (key == "level") {
    constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (std::string_view name : kNames) {
      if (name == value) return {};
    }
    return "level " + quoted + " is none of TRACE, DEBUG, INFO, WARN, ERROR, FATAL";
  }
  if (key == "logger") {
    if (std::strcmp(value, "console") == 0 || std::strcmp(value, "file") == 0) return {};
    return "logger " + quoted + " is neither console nor file (no logger is set up)";
  }
  if (key == "logger.console.output") {
    if (std::strcmp(value, "stdout") == 0 || std::strcmp(value, "stderr") == 0) return {};
    return "logger.console.output " + quoted + " is neither stdout nor stderr";
  }
  if (key == "logger.file.filename") {
    if (*value == '\0') return "logger.file.filename is empty";
    if (std::strlen(value) >= kNameCopyLength) return "logger.file.filename is too long";
    return {};
  }
  if (key == "autoFlush" || key == "logger.file.maxFileSize" ||
      key == "logger.file.maxBackupFiles") {
    if (!is_whole_number(value)) {
      return std::string(key) + " " + quoted + " is no whole number (read as " +
             std::to_string(read_decimal(value)) + ")";
    }
    if (key == "logger.file.maxBackupFiles" &&
        (read_decimal(value) < 0 || read_decimal(value) > 255)) {
      return std::string(key) + " " + quoted + " is not from 0 to 255";
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> logger_check_configuration(const char* filename) {
  std::vector<std::string> problems;
  const std::string name = filename == nullptr ? "" : filename;
  file_handle in(filename == nullptr ? nullptr : std::fopen(filename, "r"));
  if (!in) {
    problems.push_back(name + ": cannot be read (" + std::strerror(errno) +
                       "): the daemon logs nothing");
    return problems;
  }
  int sinks = 0;
  bool has_filename = false;
  bool hides_info = false;
  int line = 1;
  char piece[kPieceSize];
  while (std::fgets(piece, sizeof piece, in.get()) != nullptr) {
    const int at = line;
    if (std::strchr(piece, '\n') != nullptr) ++line;
    const char* key = nullptr;
    const char* value = nullptr;
    if (!split_piece(piece, key, value)) continue;
    const auto add = [&](const std::string& text) {
      problems.push_back(name + ": line " + std::to_string(at) + ": " + text);
    };
    const key_handler* handler = nullptr;
    for (const key_handler& candidate : kKeys) {
      if (candidate.key == key) handler = &candidate;
    }
    if (handler == nullptr) {
      add(std::string("unknown key `") + key + "`");
      continue;
    }
    const std::string problem = value_problem(handler->key, value);
    if (!problem.empty()) add(problem);
    // What the daemon would set up, as far as the warnings below need it.
    if (handler->key == "logger") {
      if (std::strcmp(value, "console") == 0) {
        sinks |= kConsoleSink;
      } else if (std::strcmp(value, "file") == 0) {
        sinks |= kFileSink;
      } else {
        sinks = 0;
      }
    } else if (handler->key == "logger.file.filename") {
      has_filename = *value != '\0';
    } else if (handler->key == "level" && problem.empty()) {
      hides_info = std::strcmp(value, "WARN") == 0 || std::strcmp(value, "ERROR") == 0 ||
                   std::strcmp(value, "FATAL") == 0;
    }
  }
  if (sinks == 0) problems.push_back(name + ": no logger is chosen: the daemon logs nothing");
  if ((sinks & kFileSink) && !has_filename) {
    problems.push_back(name + ": logger=file without logger.file.filename");
  }
  if (hides_info) {
    problems.push_back(name + ": the level hides every line: the daemon logs at INFO");
  }
  return problems;
}

int logger_configure(const char* filename) {
  constexpr char kOpenFailed[] = "ERROR: loggerconf: Failed to open file: `%s`\n";
  parse_state state;
  file_handle in(filename == nullptr ? nullptr : std::fopen(filename, "r"));
  if (!in) {
    std::fprintf(stderr, kOpenFailed, filename == nullptr ? "" : filename);
    return 0;
  }
  // fgets hands a longer line over in several pieces, each read as a line.
  char piece[kPieceSize];
  while (std::fgets(piece, sizeof piece, in.get()) != nullptr) apply_piece(state, piece);
  in.reset();

  int result = state.sinks != 0 ? 1 : 0;
  if ((state.sinks & kConsoleSink) && logger_initConsoleLogger(state.console_stream) == 0) {
    result = 0;
  }
  if ((state.sinks & kFileSink) &&
      logger_initFileLogger(state.filename, state.max_file_size, state.max_backup_files) == 0) {
    return 0;
  }
  return result;
}
