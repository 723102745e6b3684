// Reads "key=value" lines of the logger's configuration file and sets up the
// sinks they choose. Level and flush interval take effect as they are read;
// the sinks are set up once the whole file has been read.
#include "runtime/loggerconf.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Applies one piece of a line: comment cut, white space trimmed, then
// key=value where the value ends at the next '='. Nothing is trimmed around
// the '='. A key without a value gets the empty value.
void apply_piece(parse_state& state, char* piece) {
  if (char* comment = std::strchr(piece, '#')) *comment = '\0';
  while (is_space(*piece)) ++piece;
  char* end = piece + std::strlen(piece);
  while (end > piece && is_space(end[-1])) --end;
  *end = '\0';
  if (*piece == '\0') return;

  const char* key = piece;
  const char* value = "";
  if (char* equals = std::strchr(piece, '=')) {
    *equals = '\0';
    value = equals + 1;
    if (char* next = std::strchr(equals + 1, '=')) *next = '\0';
  }
  for (const key_handler& handler : kKeys) {
    if (handler.key == key) {
      handler.apply(state, value);
      return;
    }
  }
}

}  // namespace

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
