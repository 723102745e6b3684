// One process-wide logger: a console sink, a size-limited file sink with
// numbered backups, or both. Configured once at start-up (loggerconf.h); any
// thread may log afterwards. Writing a line allocates nothing.
#pragma once

#include <cstdio>
#include <ctime>

namespace boost::asio {
class io_context;
}

enum log_level {
  LogLevel_TRACE = 0,
  LogLevel_DEBUG = 1,
  LogLevel_INFO = 2,
  LogLevel_WARN = 3,
  LogLevel_ERROR = 4,
  LogLevel_FATAL = 5,
};

// Prefix items of a line, chosen with logeger_option().
enum log_option_bits {
  LogOption_Level = 1,     // level letter
  LogOption_Time = 2,      // "yy-mm-dd HH:MM:SS.cc"
  LogOption_ThreadId = 4,  // kernel thread id
  LogOption_Source = 8,    // "file:line: "
};

// Enables the console sink on `output`, which must be stdout or stderr
// (nullptr means stdout). Returns 1, or 0 for any other stream.
int logger_initConsoleLogger(FILE* output);

// Enables the file sink, appending to `filename`. A `maxFileSize` of 0 or less
// means 1 MiB. Returns 1, or 0 (with a message on stderr) when the file cannot
// be opened.
int logger_initFileLogger(const char* filename, long maxFileSize, unsigned char maxBackupFiles);

void logger_setLevel(int level);
int logger_getLevel();
// 1 when a line of `level` would be written.
int logger_isEnabled(int level);
// Flush each sink when more than `interval` ms passed since its last flush;
// 0 or negative turns explicit flushing off.
void logger_autoFlush(long interval);
// The flush interval in force, in ms (0: none).
long logger_getAutoFlush();
// Writes out the lines held for the event in progress (logger_batch_events),
// then flushes the streams of the enabled sinks.
void logger_flush();
// Closes the log file and opens its name again for appending (after
// logrotate moved it away, the daemon writes a new file under the name);
// lines held so far go to the old file first. 1 when the file sink is
// enabled and the file open again, 0 otherwise (a failed open is reported
// on stderr, and later lines try again). Any thread.
int logger_reopen();
// Sets the prefix option bits (log_option_bits); returns 0.
int logeger_option(int bits);

// Writes one line to every enabled sink. `format` is printf-style and ends
// with its own "\n"; none is added.
void logger_log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// From now on the lines logged on the calling thread, which runs `io`, are
// held and reach the sinks together, in one write per sink: the first held
// line posts one flush to `io`, which runs once the handler in progress (and
// any handler already waiting in `io`) has returned. Lines are held only
// while `io` is not stopped; a line of another thread, or one too long to
// hold, writes the held lines out first and itself at once, so the sinks see
// every line in the order logged, rotation at the same line and the same
// text as without holding. Process exit writes held lines out; a crash loses
// at most the lines of the events since the last flush. `io` must outlive
// the process's logging (the daemon's main io_context does).
void logger_batch_events(boost::asio::io_context& io);

// Writes out the lines held so far, if any. The connections call it before
// each write to a peer, so that what the daemon logged before a reply is in
// the log before the reply leaves (a peer that reads the log after its reply
// finds it there).
void logger_write_held();

// Writes the 20-character time stamp "yy-mm-dd HH:MM:SS.cc" of `seconds` (in
// local time) and `microseconds` into `out`, hundredths cut, not rounded.
void logger_format_time(char (&out)[32], time_t seconds, long microseconds);

// Returns the module to its unconfigured state: no sinks, level INFO, no
// flushing, no holding of lines (held ones are dropped), log file closed.
// For tests; never called by the daemon.
void logger_reset_for_test();

// The final path component of a source file name, at compile time.
constexpr const char* logger_source_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

// Every line of the daemon is logged at INFO, filed under a source name:
// LOG_FROM names it (several files log under the names their readers know,
// such as "http_restful_server"), LOG_INFO takes the source file's own.
#define LOG_FROM(source, ...) logger_log(LogLevel_INFO, source, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) LOG_FROM(logger_source_name(__FILE__), __VA_ARGS__)
