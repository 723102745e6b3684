// The process-wide logger: one console sink, one size-limited file sink with
// numbered backups. A line is formatted straight into the sink streams, so
// logging allocates nothing and may be called from any thread.
#include "runtime/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

constexpr int kConsoleSink = 1;
constexpr int kFileSink = 2;
constexpr int kAllOptions = 255;
constexpr long kDefaultMaxFileSize = 1048576;  // 1 MiB
constexpr std::size_t kNameCapacity = 256;     // names are shorter than this

constexpr char kOpenFailed[] = "ERROR: logger: Failed to open file: `%s`\n";

struct console_sink {
  FILE* stream = nullptr;
  long long last_flush_ms = 0;
};

struct file_sink {
  FILE* file = nullptr;  // nullptr while a reopen has failed
  char name[kNameCapacity] = {};
  long max_size = 0;
  unsigned char backups = 0;
  long size = 0;  // characters written since the file was (re)opened, plus its size then
  long long last_flush_ms = 0;
};

struct sinks {
  int enabled = 0;  // kConsoleSink | kFileSink
  console_sink console;
  file_sink file;
};

// Everything a line touches after the lock: the sinks, their streams and
// their flush times. Guarded by g_mutex.
std::mutex g_mutex;
sinks g_sinks;

// Written without the lock (in practice at start-up only), read by every line.
std::atomic<int> g_level{LogLevel_INFO};
std::atomic<long> g_flush_interval_ms{0};
std::atomic<int> g_options{0};  // becomes kAllOptions when the first sink is set up
std::atomic<bool> g_initialised{false};

// The first sink set up selects every prefix item; later set-ups keep
// whatever the daemon chose meanwhile.
void initialise_once() {
  bool expected = false;
  if (g_initialised.compare_exchange_strong(expected, true)) {
    g_options.store(kAllOptions, std::memory_order_relaxed);
  }
}

char level_letter(int level) {
  constexpr char kLetters[] = {'T', 'D', 'I', 'W', 'E', 'F'};
  if (level < 0 || level > LogLevel_FATAL) return ' ';
  return kLetters[level];
}

// The size of an open stream's file, or 0 when it cannot be measured.
long size_of(FILE* file) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return 0;
  return static_cast<long>(info.st_size);
}

bool file_exists(const char* name) {
  FILE* probe = std::fopen(name, "r");
  if (probe == nullptr) return false;
  std::fclose(probe);
  return true;
}

// Opens `name` for appending. Lines reach the file as they are written: the
// daemon has no orderly shutdown, and a buffered tail would be lost when it
// is stopped, just where an operator looks first.
FILE* open_log_file(const char* name) {
  FILE* file = std::fopen(name, "a");
  if (file != nullptr) std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  return file;
}

// Opens the sink's name for appending and takes the file's size as the
// current size. On failure the sink stays without a file and the failure is
// reported. Caller holds g_mutex.
void reopen(file_sink& sink) {
  sink.file = open_log_file(sink.name);
  if (sink.file == nullptr) {
    std::fprintf(stderr, kOpenFailed, sink.name);
    return;
  }
  sink.size = size_of(sink.file);
}

// Shifts N.(k-1) to N.k for k = backups .. 1 (N itself to N.1) and starts
// the file again. With no backups the same file is only closed and reopened.
// Caller holds g_mutex.
void rotate(file_sink& sink) {
  constexpr char kRemoveFailed[] = "ERROR: logger: Failed to remove file: `%s`\n";
  constexpr char kRenameFailed[] = "ERROR: logger: Failed to rename file: `%s` -> `%s`\n";
  // Room for the name, '.', any int and the terminator.
  char destination[kNameCapacity + 16];
  char source[kNameCapacity + 16];

  std::fclose(sink.file);
  sink.file = nullptr;
  for (int i = sink.backups; i >= 1; --i) {
    std::snprintf(destination, sizeof destination, "%s.%d", sink.name, i);
    if (i - 1 == 0) {
      std::snprintf(source, sizeof source, "%s", sink.name);
    } else {
      std::snprintf(source, sizeof source, "%s.%d", sink.name, i - 1);
    }
    if (file_exists(destination) && std::remove(destination) != 0) {
      std::fprintf(stderr, kRemoveFailed, destination);
    }
    if (file_exists(source) && std::rename(source, destination) != 0) {
      std::fprintf(stderr, kRenameFailed, source, destination);
    }
  }
  reopen(sink);
}

// Adds a piece's count when the piece was written.
void count(int& total, int written) {
  if (written >= 0) total += written;
}

// What precedes the caller's message on a line, taken once per line so both
// sinks show the same prefix.
struct line_prefix {
  int options;
  int level;
  const char* stamp;
  long thread_id;
  const char* file;
  int line;
};

// Writes one line (the prefix items chosen by the options, then the caller's
// message) and flushes the stream when the flush interval has passed since
// `last_flush_ms`. Returns the characters written. Caller holds g_mutex.
__attribute__((format(printf, 5, 0))) int write_line(FILE* out, long long& last_flush_ms,
                                                     long long now_ms, const line_prefix& prefix,
                                                     const char* format, va_list args) {
  int total = 0;
  if (prefix.options & LogOption_Level) {
    count(total, std::fprintf(out, "%c ", level_letter(prefix.level)));
  }
  if (prefix.options & LogOption_Time) count(total, std::fprintf(out, "%s ", prefix.stamp));
  if (prefix.options & LogOption_ThreadId) {
    count(total, std::fprintf(out, "%ld ", prefix.thread_id));
  }
  if (prefix.options & LogOption_Source) {
    count(total, std::fprintf(out, "%s:%d: ", prefix.file, prefix.line));
  }
  count(total, std::vfprintf(out, format, args));

  const long interval = g_flush_interval_ms.load(std::memory_order_relaxed);
  if (interval > 0 && now_ms - last_flush_ms > interval) {
    std::fflush(out);
    last_flush_ms = now_ms;
  }
  return total;
}

}  // namespace

int logger_initConsoleLogger(FILE* output) {
  if (output == nullptr) output = stdout;
  if (output != stdout && output != stderr) return 0;
  initialise_once();
  std::lock_guard lock(g_mutex);  // a line may be on its way to the sinks
  g_sinks.console.stream = output;
  g_sinks.enabled |= kConsoleSink;
  return 1;
}

int logger_initFileLogger(const char* filename, long maxFileSize, unsigned char maxBackupFiles) {
  // Names of 256 characters or more are refused like a name that cannot be
  // opened: the daemon would otherwise log under a shortened name.
  if (filename == nullptr || std::strlen(filename) >= kNameCapacity) {
    std::fprintf(stderr, kOpenFailed, filename == nullptr ? "" : filename);
    return 0;
  }
  initialise_once();
  std::lock_guard lock(g_mutex);  // lines and rotation use the same file
  file_sink& sink = g_sinks.file;
  if (sink.file != nullptr) {
    std::fclose(sink.file);
    sink.file = nullptr;
  }
  sink.file = open_log_file(filename);
  if (sink.file == nullptr) {
    std::fprintf(stderr, kOpenFailed, filename);
    return 0;
  }
  sink.size = size_of(sink.file);
  std::snprintf(sink.name, sizeof sink.name, "%s", filename);
  sink.backups = maxBackupFiles;
  sink.max_size = maxFileSize > 0 ? maxFileSize : kDefaultMaxFileSize;
  g_sinks.enabled |= kFileSink;
  return 1;
}

void logger_setLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int logger_getLevel() { return g_level.load(std::memory_order_relaxed); }

int logger_isEnabled(int level) { return level >= logger_getLevel() ? 1 : 0; }

long logger_getAutoFlush() { return g_flush_interval_ms.load(std::memory_order_relaxed); }

void logger_autoFlush(long interval) {
  g_flush_interval_ms.store(interval > 0 ? interval : 0, std::memory_order_relaxed);
}

void logger_flush() {
  std::lock_guard lock(g_mutex);  // rotation may swap the file underneath
  if ((g_sinks.enabled & kConsoleSink) && g_sinks.console.stream != nullptr) {
    std::fflush(g_sinks.console.stream);
  }
  if ((g_sinks.enabled & kFileSink) && g_sinks.file.file != nullptr) {
    std::fflush(g_sinks.file.file);
  }
}

int logeger_option(int bits) {
  g_options.store(bits, std::memory_order_relaxed);
  return 0;
}

void logger_format_time(char (&out)[32], time_t seconds, long microseconds) {
  constexpr char kTimeFormat[] = "%y-%m-%d %H:%M:%S";
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) local = std::tm{};
  const std::size_t length = std::strftime(out, sizeof out, kTimeFormat, &local);
  // The first two of six zero-padded digits: hundredths, cut.
  const long hundredths = std::clamp(microseconds, 0L, 999999L) / 10000;
  std::snprintf(out + length, sizeof out - length, ".%02ld", hundredths);
}

void logger_log(int level, const char* file, int line, const char* format, ...) {
  if (level < logger_getLevel()) return;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long microseconds = now.tv_nsec / 1000;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + microseconds / 1000;
  char stamp[32];
  logger_format_time(stamp, now.tv_sec, microseconds);
  const line_prefix prefix{.options = g_options.load(std::memory_order_relaxed),
                           .level = level,
                           .stamp = stamp,
                           .thread_id = static_cast<long>(gettid()),
                           .file = file,
                           .line = line};

  va_list args;
  va_start(args, format);
  {
    // One line at a time through both sinks, rotation included, so lines of
    // different threads never interleave and both sinks see the same order.
    std::lock_guard lock(g_mutex);
    if (g_sinks.enabled & kConsoleSink) {
      va_list copy;
      va_copy(copy, args);
      write_line(g_sinks.console.stream, g_sinks.console.last_flush_ms, now_ms, prefix, format,
                 copy);
      va_end(copy);
    }
    if (g_sinks.enabled & kFileSink) {
      file_sink& sink = g_sinks.file;
      // After a failed reopen every later line tries to open the file again,
      // so logging to the file resumes once the cause is gone; until then
      // each dropped line is reported on stderr.
      if (sink.file == nullptr) {
        reopen(sink);
      } else if (sink.size >= sink.max_size) {
        rotate(sink);
      }
      if (sink.file != nullptr) {
        va_list copy;
        va_copy(copy, args);
        sink.size += write_line(sink.file, sink.last_flush_ms, now_ms, prefix, format, copy);
        va_end(copy);
      }
    }
  }
  va_end(args);
}

void logger_reset_for_test() {
  std::lock_guard lock(g_mutex);
  if (g_sinks.file.file != nullptr) std::fclose(g_sinks.file.file);
  g_sinks = sinks{};
  g_level.store(LogLevel_INFO, std::memory_order_relaxed);
  g_flush_interval_ms.store(0, std::memory_order_relaxed);
  g_options.store(0, std::memory_order_relaxed);
  g_initialised.store(false, std::memory_order_relaxed);
}
