// The process-wide logger: one console sink, one size-limited file sink with
// numbered backups. A line is formatted straight into the sink streams, or,
// on the thread that holds its events' lines, into one fixed buffer, so
// logging allocates nothing and may be called from any thread.
#include "runtime/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/owned_files.h"

namespace {

constexpr int kConsoleSink = 1;
constexpr int kFileSink = 2;
constexpr int kAllOptions = 255;
constexpr long kDefaultMaxFileSize = 1048576;  // 1 MiB
constexpr std::size_t kNameCapacity = 256;     // names are shorter than this
constexpr std::size_t kBatchCapacity = 65536;  // characters held for one event
constexpr std::size_t kBatchLines = 1024;      // lines held for one event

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

// The lines of the event in progress on the thread that holds them, with
// where each ends, so the file sink rotates before the same line as it
// would have written one at a time. Guarded by g_mutex.
struct event_batch {
  boost::asio::io_context* io = nullptr;  // null: lines are not held
  bool flush_posted = false;              // a flush is on its way through `io`
  std::size_t used = 0;
  std::size_t lines = 0;
  char text[kBatchCapacity];
  std::size_t line_end[kBatchLines];
};
event_batch g_batch;

// The kernel id of the thread whose lines are held, 0 for none; read without
// the lock so other threads' lines do not look at g_batch.
std::atomic<long> g_batch_thread{0};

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

// The calling thread's kernel id, asked of the kernel once per thread.
long this_thread_id() {
  thread_local const long id = static_cast<long>(gettid());
  return id;
}

// logger_format_time for the calling thread's lines: the date and time part
// is formatted once per second and thread, the hundredths every line.
void stamp_now(char (&out)[32], time_t seconds, long microseconds) {
  struct second_stamp {
    bool valid = false;
    time_t seconds = 0;
    char text[32] = {};  // "yy-mm-dd HH:MM:SS.cc" of `seconds`
    std::size_t length = 0;  // of the part before the hundredths
  };
  thread_local second_stamp cache;
  if (!cache.valid || cache.seconds != seconds) {
    logger_format_time(cache.text, seconds, 0);
    cache.length = std::strlen(cache.text) - 2;
    cache.seconds = seconds;
    cache.valid = true;
  }
  std::memcpy(out, cache.text, cache.length);
  const long hundredths = std::clamp(microseconds, 0L, 999999L) / 10000;
  out[cache.length] = static_cast<char>('0' + hundredths / 10);
  out[cache.length + 1] = static_cast<char>('0' + hundredths % 10);
  out[cache.length + 2] = '\0';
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

// Formats the line of write_line into `out` (of `capacity` characters, NUL
// included) and returns its length; a result of `capacity` or more means the
// line did not fit.
__attribute__((format(printf, 4, 0))) std::size_t format_line(char* out, std::size_t capacity,
                                                              const line_prefix& prefix,
                                                              const char* format, va_list args) {
  std::size_t used = 0;
  const auto add = [&](int written) {
    if (written > 0) used += static_cast<std::size_t>(written);
  };
  const auto at = [&] { return out + std::min(used, capacity); };
  const auto room = [&] { return capacity - std::min(used, capacity); };
  if (prefix.options & LogOption_Level) {
    add(std::snprintf(at(), room(), "%c ", level_letter(prefix.level)));
  }
  if (prefix.options & LogOption_Time) add(std::snprintf(at(), room(), "%s ", prefix.stamp));
  if (prefix.options & LogOption_ThreadId) {
    add(std::snprintf(at(), room(), "%ld ", prefix.thread_id));
  }
  if (prefix.options & LogOption_Source) {
    add(std::snprintf(at(), room(), "%s:%d: ", prefix.file, prefix.line));
  }
  add(std::vsnprintf(at(), room(), format, args));
  return used;
}

// Puts `length` characters on `out`'s descriptor with one write(2) where the
// descriptor takes them all, after what the stream itself still buffers.
void write_through(FILE* out, const char* text, std::size_t length) {
  if (out == nullptr || length == 0) return;
  std::fflush(out);
  const int descriptor = fileno(out);
  while (length > 0) {
    const ssize_t written = ::write(descriptor, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // as a stream drops what it cannot write
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Writes the held lines to the file sink, rotating (or reopening) before
// each line exactly where writing them one by one would have. Caller holds
// g_mutex.
void write_batch_to_file(file_sink& sink, const event_batch& batch) {
  std::size_t run_start = 0;  // first character not yet written or dropped
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < batch.lines; ++i) {
    const std::size_t line_end = batch.line_end[i];
    if (sink.file == nullptr || sink.size >= sink.max_size) {
      write_through(sink.file, batch.text + run_start, line_start - run_start);
      run_start = line_start;
      if (sink.file == nullptr) {
        reopen(sink);
      } else {
        rotate(sink);
      }
    }
    if (sink.file == nullptr) {
      run_start = line_end;  // dropped, as the failed reopen reported
    } else {
      sink.size += static_cast<long>(line_end - line_start);
    }
    line_start = line_end;
  }
  write_through(sink.file, batch.text + run_start, line_start - run_start);
}

// Writes the held lines to every enabled sink and empties the batch. Caller
// holds g_mutex.
void write_batch() {
  if (g_batch.used == 0) return;
  if ((g_sinks.enabled & kConsoleSink) && g_sinks.console.stream != nullptr) {
    write_through(g_sinks.console.stream, g_batch.text, g_batch.used);
  }
  if (g_sinks.enabled & kFileSink) write_batch_to_file(g_sinks.file, g_batch);
  g_batch.used = 0;
  g_batch.lines = 0;
}

// Holds the line in the batch; false when it is longer than the batch can
// ever hold, after the held lines were written, so the caller writes it at
// once and the order stays. Caller holds g_mutex.
__attribute__((format(printf, 2, 0))) bool hold_line(const line_prefix& prefix,
                                                     const char* format, va_list args) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_batch.lines == kBatchLines) write_batch();
    const std::size_t room = kBatchCapacity - g_batch.used;
    va_list copy;
    va_copy(copy, args);
    const std::size_t length = format_line(g_batch.text + g_batch.used, room, prefix, format, copy);
    va_end(copy);
    if (length < room) {
      g_batch.used += length;
      g_batch.line_end[g_batch.lines++] = g_batch.used;
      return true;
    }
    if (g_batch.used == 0) return false;
    write_batch();
  }
  return false;
}

// Whether a line of thread `thread_id` is to be held. Caller holds g_mutex.
bool holds_lines_of(long thread_id) {
  return g_batch_thread.load(std::memory_order_relaxed) == thread_id && g_batch.io != nullptr &&
         !g_batch.io->stopped();
}

// Runs on the holding thread's io_context after the handler that logged.
void flush_posted_batch() {
  std::lock_guard lock(g_mutex);
  g_batch.flush_posted = false;
  write_batch();
}

// Registered with atexit: lines held when the process exits are written.
void write_batch_at_exit() {
  std::lock_guard lock(g_mutex);
  write_batch();
}

// Writes one line to the sinks at once. Caller holds g_mutex.
__attribute__((format(printf, 3, 0))) void write_now(long long now_ms, const line_prefix& prefix,
                                                     const char* format, va_list args) {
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
  // The log and its numbered backups are the daemon's: no request may read
  // them back as a file of its own.
  own_file(filename);
  for (int i = 1; i <= maxBackupFiles; ++i)
    own_file(std::string(filename) + "." + std::to_string(i));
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
  write_batch();
  if ((g_sinks.enabled & kConsoleSink) && g_sinks.console.stream != nullptr) {
    std::fflush(g_sinks.console.stream);
  }
  if ((g_sinks.enabled & kFileSink) && g_sinks.file.file != nullptr) {
    std::fflush(g_sinks.file.file);
  }
}

int logger_reopen() {
  std::lock_guard lock(g_mutex);  // lines and rotation use the same file
  write_batch();
  if (!(g_sinks.enabled & kFileSink)) return 0;
  file_sink& sink = g_sinks.file;
  if (sink.file != nullptr) {
    std::fclose(sink.file);
    sink.file = nullptr;
  }
  reopen(sink);
  return sink.file != nullptr ? 1 : 0;
}

void logger_write_held() {
  std::lock_guard lock(g_mutex);
  write_batch();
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
  stamp_now(stamp, now.tv_sec, microseconds);
  const line_prefix prefix{.options = g_options.load(std::memory_order_relaxed),
                           .level = level,
                           .stamp = stamp,
                           .thread_id = this_thread_id(),
                           .file = file,
                           .line = line};

  va_list args;
  va_start(args, format);
  boost::asio::io_context* post_flush_to = nullptr;
  {
    // One line at a time through both sinks (or into the batch), rotation
    // included, so lines of different threads never interleave and both
    // sinks see the same order.
    std::lock_guard lock(g_mutex);
    if (holds_lines_of(prefix.thread_id) && hold_line(prefix, format, args)) {
      if (!g_batch.flush_posted) {
        g_batch.flush_posted = true;
        post_flush_to = g_batch.io;
      }
    } else {
      write_batch();  // held lines first: the sinks see lines in the order logged
      write_now(now_ms, prefix, format, args);
    }
  }
  va_end(args);
  // Posted after the lock is released: the io_context takes its own lock.
  if (post_flush_to != nullptr) boost::asio::post(*post_flush_to, flush_posted_batch);
}

void logger_batch_events(boost::asio::io_context& io) {
  static const bool registered = std::atexit(write_batch_at_exit) == 0;
  static_cast<void>(registered);
  std::lock_guard lock(g_mutex);
  g_batch.io = &io;
  g_batch.flush_posted = false;
  g_batch_thread.store(this_thread_id(), std::memory_order_relaxed);
}

void logger_reset_for_test() {
  std::lock_guard lock(g_mutex);
  if (g_sinks.file.file != nullptr) std::fclose(g_sinks.file.file);
  g_sinks = sinks{};
  g_batch.io = nullptr;
  g_batch.flush_posted = false;
  g_batch.used = 0;
  g_batch.lines = 0;
  g_batch_thread.store(0, std::memory_order_relaxed);
  g_level.store(LogLevel_INFO, std::memory_order_relaxed);
  g_flush_interval_ms.store(0, std::memory_order_relaxed);
  g_options.store(0, std::memory_order_relaxed);
  g_initialised.store(false, std::memory_order_relaxed);
}
