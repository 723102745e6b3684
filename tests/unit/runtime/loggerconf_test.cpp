/*
 * Feeds short configuration texts to logger_configure through a scratch file and checks its return
 * value, what it prints to stderr and how the logger then behaves. The logger is process-wide
 * state, so the fixture resets it before and after a test. configure() ends its stderr capture
 * before it returns, so a test that wants to see logged lines opens a second capture, usually sets
 * the prefix options, logs and compares the exact text. The parameterised suites derive from the
 * same fixture and supply one value of a key per row.
 */
#include "runtime/loggerconf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "scratch_dir.h"

namespace {

using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;
namespace fs = std::filesystem;

struct outcome {
  // The value is 1 when configuration leaves a usable set-up and 0 when no sink remains or the
  // file sink could not be set up. It does not count sinks, nor does it tell whether something was
  // reported.
  int result;
  std::string errors;  // what went to stderr
};

class LoggerConfTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_reset_for_test(); }
  void TearDown() override { logger_reset_for_test(); }

  // Reads `text` as the configuration file.
  outcome configure(const std::string& text) {
    const std::string conf = dir_.file("quenlix.conf");
    write_text(conf, text);
    // Capture starts after the file is written, so it holds just what logger_configure prints. The
    // framework allows one stderr capture at a time, hence it has to end before the test body
    // starts its own.
    testing::internal::CaptureStderr();
    const int result = logger_configure(conf.c_str());
    return {result, testing::internal::GetCapturedStderr()};
  }
  // Configuration lines choosing the file sink on `name`.
  static std::string file_sink(const std::string& name) {
    // Both lines end in a newline, so callers can append further keys directly, as in
    // file_sink(name) + "level=WARN\n".
    return "logger=file\nlogger.file.filename=" + name + "\n";
  }
  static void log_text(const std::string& text) {
    // The text travels as an argument of "%s", so a percent sign in it is not read as a format.
    // Callers supply the newline themselves.
    logger_log(LogLevel_INFO, "loggerconf_test.cpp", 1, "%s", text.c_str());
  }
  static std::string flushed(const std::string& name) {
    // Flushing comes first, as lines may still sit in a buffer when the file is read. `name` is a
    // full path, not one relative to dir_.
    logger_flush();
    return read_text(name);
  }

  // Members are destroyed after TearDown, so the logger is reset while this directory object still
  // exists.
  scratch_dir dir_;
};

// ---- the level key and the line syntax ----

struct level_case {
  std::string text;
  int level;
  std::string errors;
};

// PrintToString quotes the text and escapes its newlines and tabs, which keeps a failing row
// readable on one line.
void PrintTo(const level_case& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class LoggerConfLevelTest : public LoggerConfTest,
                            public ::testing::WithParamInterface<level_case> {};

// A reset logger stands at INFO, so the rows where no level is accepted expect INFO. A refused
// value keeps the level in force at that moment: after "level=WARN" the value "loud" leaves WARN.
TEST_P(LoggerConfLevelTest, LevelAppliesOrIsReportedAndKept) {
  const outcome got = configure(GetParam().text);

  EXPECT_EQ(0, got.result);  // no sink chosen
  EXPECT_EQ(GetParam().level, logger_getLevel());
  EXPECT_EQ(GetParam().errors, got.errors);
}

std::string invalid_level(const std::string& value) {
  return "ERROR: loggerconf: Invalid level: `" + value + "`\n";
}

// A second '=' ends the value, so "level=WARN=ERROR" gives WARN, and a key without '=' counts as
// having an empty value. In the last two rows, 511 x's fill the first piece and "level=WARN"
// starts the next, so it applies. With 510 x's the first piece also takes the 'l', the next begins
// "evel=WARN", and that unknown key is ignored without a message.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoggerConfLevelTest,
    ::testing::Values(level_case{"level=WARN\n", LogLevel_WARN, ""},
                      level_case{"level=TRACE", LogLevel_TRACE, ""},  // last line without newline
                      level_case{"level=FATAL\r\n", LogLevel_FATAL, ""},
                      level_case{"  level=ERROR   # quiet please\n", LogLevel_ERROR, ""},
                      level_case{"level=WARN=ERROR\n", LogLevel_WARN, ""},
                      level_case{"# level=ERROR\n\n   \t\n", LogLevel_INFO, ""},
                      level_case{"Level=ERROR\nunknown=1\n", LogLevel_INFO, ""},
                      // Nothing is trimmed around '=': the key is "level ".
                      level_case{"level = WARN\n", LogLevel_INFO, ""},
                      level_case{"level=  WARN\n", LogLevel_INFO, invalid_level("  WARN")},
                      level_case{"level=info\n", LogLevel_INFO, invalid_level("info")},
                      level_case{"level=WARN\nlevel=loud\n", LogLevel_WARN, invalid_level("loud")},
                      level_case{"level\n", LogLevel_INFO, invalid_level("")},
                      level_case{"level=\n", LogLevel_INFO, invalid_level("")},
                      // Lines are read in pieces of 511 characters, each taken as a line.
                      level_case{std::string(511, 'x') + "level=WARN\n", LogLevel_WARN, ""},
                      level_case{std::string(510, 'x') + "level=WARN\n", LogLevel_INFO, ""}));

TEST_F(LoggerConfTest, WarnLevelDropsEveryDaemonLine) {
  const std::string name = dir_.file("app.log");
  ASSERT_EQ(1, configure(file_sink(name) + "level=WARN\n").result);
  LOG_INFO("SQLite DataBase : %s\n", "./locallicense.db");

  // The message is at INFO, below WARN. Flushing first shows that it was dropped and not just held
  // in a buffer.
  EXPECT_EQ("", flushed(name));
}

TEST_F(LoggerConfTest, MissingConfigurationFileIsReported) {
  const std::string conf = dir_.file("absent.conf");
  // Captured by hand, because configure() would create the file before reading it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, logger_configure(conf.c_str()));

  EXPECT_EQ("ERROR: loggerconf: Failed to open file: `" + conf + "`\n",
            testing::internal::GetCapturedStderr());
}

// ---- choosing sinks ----

TEST_F(LoggerConfTest, ConsoleThenUnknownLoggerLeavesNoSink) {
  // Keys take effect in file order. The unknown logger removes the console chosen two lines
  // earlier, so the result is 0 and the later log call has nowhere to go.
  const outcome got = configure("logger=console\nlogger.console.output=stderr\nlogger=syslog\n");
  EXPECT_EQ(0, got.result);
  EXPECT_EQ("ERROR: loggerconf: Invalid logger: `syslog`\n", got.errors);

  testing::internal::CaptureStderr();
  log_text("nowhere\n");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LoggerConfTest, UnknownLoggerDropsOnlySinksChosenBeforeIt) {
  const outcome got = configure("logger=syslog\nlogger=console\nlogger.console.output=stderr\n");
  // With the unknown logger first, the console chosen after it survives. The result is 1 although
  // an error was printed, so a caller cannot take 1 to mean a faultless file.
  EXPECT_EQ(1, got.result);
  EXPECT_EQ("ERROR: loggerconf: Invalid logger: `syslog`\n", got.errors);

  testing::internal::CaptureStderr();
  // Option 0 switches the line prefix off, so the text arrives bare and can be compared exactly.
  logeger_option(0);
  log_text("shown\n");
  EXPECT_EQ("shown\n", testing::internal::GetCapturedStderr());
}

TEST_F(LoggerConfTest, FileWithoutFileNameFailsForTheEmptyName) {
  const outcome got = configure("logger=file\n");

  EXPECT_EQ(0, got.result);
  // The prefix is `logger`, not `loggerconf`: the missing name is noticed when the sink is opened,
  // not while the keys are read.
  EXPECT_EQ("ERROR: logger: Failed to open file: ``\n", got.errors);
}

TEST_F(LoggerConfTest, FailedFileSetUpKeepsConsoleSink) {
  const outcome got = configure("logger=console\nlogger.console.output=stderr\nlogger=file\n");
  // 0 does not mean that nothing will be logged: the file sink failed, yet the console sink stays
  // active, as the second capture shows.
  EXPECT_EQ(0, got.result);

  testing::internal::CaptureStderr();
  logeger_option(0);
  log_text("still here\n");
  EXPECT_EQ("still here\n", testing::internal::GetCapturedStderr());
}

TEST_F(LoggerConfTest, ConsoleAndFileTogetherReturnOne) {
  const std::string name = dir_.file("app.log");
  const outcome got = configure("logger=console\nlogger.console.output=stderr\n" + file_sink(name));
  EXPECT_EQ(1, got.result);
  EXPECT_EQ("", got.errors);

  testing::internal::CaptureStderr();
  // The options belong to the logger and not to one sink, so the level prefix "I " appears on the
  // console and in the file alike.
  logeger_option(LogOption_Level);
  log_text("both\n");
  EXPECT_EQ("I both\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("I both\n", flushed(name));
}

struct output_case {
  std::string value;
  bool to_stderr;
  std::string errors;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.value; }

class LoggerConfConsoleOutputTest : public LoggerConfTest,
                                    public ::testing::WithParamInterface<output_case> {};

TEST_P(LoggerConfConsoleOutputTest, OutputChoosesStream) {
  const outcome got = configure("logger=console\nlogger.console.output=" + GetParam().value + "\n");
  EXPECT_EQ(1, got.result);
  EXPECT_EQ(GetParam().errors, got.errors);

  // Both streams are captured, so a line sent to the wrong one, or to both, fails the test.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logeger_option(0);
  log_text("line\n");
  // Redirected to a file, stdout is no longer line-buffered; the flush pushes the line out before
  // the capture is read.
  std::fflush(stdout);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(GetParam().to_stderr ? "line\n" : "", err);
  EXPECT_EQ(GetParam().to_stderr ? "" : "line\n", out);
}

// An unknown output such as "tty" is reported, but the console sink is still set up, on stdout,
// and the result stays 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, LoggerConfConsoleOutputTest,
    ::testing::Values(output_case{"stderr", true, ""}, output_case{"stdout", false, ""},
                      output_case{"tty", false,
                                  "ERROR: loggerconf: Invalid logger.console.output: `tty`\n"}));

// ---- the file sink's keys ----

TEST_F(LoggerConfTest, CommentCutsFileName) {
  // '#' starts a comment even inside a value, so "run#1.log" is read as "run" and the log lands in
  // that file.
  const std::string cut = dir_.file("run");
  ASSERT_EQ(1, configure(file_sink(dir_.file("run#1.log"))).result);
  logeger_option(0);
  log_text("line\n");

  EXPECT_EQ("line\n", flushed(cut));
  EXPECT_FALSE(fs::exists(dir_.file("run#1.log")));
}

TEST_F(LoggerConfTest, FileNameOf256CharactersOrMoreIsRefused) {
  const std::string name = dir_.path().string() + "/" + std::string(300, 'n');
  const outcome got = configure(file_sink(name));

  EXPECT_EQ(0, got.result);
  // The message quotes the first 256 characters of the name. The path is over 300 characters long
  // wherever the scratch directory lies.
  EXPECT_EQ("ERROR: logger: Failed to open file: `" + name.substr(0, 256) + "`\n", got.errors);
}

struct backups_case {
  std::string value;
  // The number of backups that really takes effect, which can differ from the one written in
  // `value`.
  int backups;
  std::string errors;
};

void PrintTo(const backups_case& c, std::ostream* os) { *os << c.value; }

class LoggerConfMaxBackupFilesTest : public LoggerConfTest,
                                     public ::testing::WithParamInterface<backups_case> {};

TEST_P(LoggerConfMaxBackupFilesTest, KeepsThatManyBackups) {
  const std::string name = dir_.file("N");
  const outcome got = configure(file_sink(name) + "logger.file.maxFileSize=1\n" +
                                "logger.file.maxBackupFiles=" + GetParam().value + "\n");
  ASSERT_EQ(1, got.result);
  EXPECT_EQ(GetParam().errors, got.errors);

  // Each line finds the file at or over its 1-byte limit and rotates.
  logeger_option(0);
  const int backups = GetParam().backups;
  const int count = backups + 2;
  std::string all;
  for (int i = 1; i <= count; ++i) {
    log_text(std::to_string(i) + "\n");
    all += std::to_string(i) + "\n";
  }

  // Without backups the size limit causes no rotation and no truncation: both lines stay in the
  // live file.
  if (backups == 0) {
    EXPECT_EQ(all, flushed(name));
  } else {
    EXPECT_EQ(std::to_string(count) + "\n", flushed(name));
    EXPECT_EQ(std::to_string(count - 1) + "\n", read_text(name + ".1"));
    EXPECT_EQ(std::to_string(count - backups) + "\n",
              read_text(name + "." + std::to_string(backups)));
  }
  EXPECT_FALSE(fs::exists(name + "." + std::to_string(backups + 1)));
}

// The count wraps at 256: 300 - 256 = 44, and 256 becomes 0, which means no backups. Neither is
// reported, whereas "-1" is reported and also gives 0.
INSTANTIATE_TEST_SUITE_P(
    Counts, LoggerConfMaxBackupFilesTest,
    ::testing::Values(
        backups_case{"2", 2, ""}, backups_case{"300", 44, ""}, backups_case{"256", 0, ""},
        backups_case{"-1", 0, "ERROR: loggerconf: Invalid logger.file.maxBackupFiles: `-1`\n"}));

struct size_case {
  std::string value;
  // Bytes already in the log file before the logger opens it.
  std::size_t existing;
  bool rotates;
};

void PrintTo(const size_case& c, std::ostream* os) {
  *os << c.value << ", existing " << c.existing;
}

class LoggerConfMaxFileSizeTest : public LoggerConfTest,
                                  public ::testing::WithParamInterface<size_case> {};

TEST_P(LoggerConfMaxFileSizeTest, RotatesAtConfiguredSizeOrOneMebibyte) {
  const std::string name = dir_.file("N");
  write_text(name, std::string(GetParam().existing, 'o'));
  ASSERT_EQ(1, configure(file_sink(name) + "logger.file.maxBackupFiles=1\n" +
                         "logger.file.maxFileSize=" + GetParam().value + "\n")
                   .result);
  logeger_option(0);
  // The size is compared before the line is written. With limit 100, a file of 99 bytes takes the
  // 5-byte line and grows to 104 without rotating, while one of exactly 100 bytes is rotated
  // first.
  log_text("line\n");

  EXPECT_EQ(GetParam().rotates, fs::exists(name + ".1"));
}

// For "0", "-3" and "big" a 100-byte file stays in place, so such values do not act as a tiny
// limit that would rotate on the first line.
INSTANTIATE_TEST_SUITE_P(Sizes, LoggerConfMaxFileSizeTest,
                         ::testing::Values(size_case{"100", 100, true}, size_case{"100", 99, false},
                                           size_case{"0", 100, false}, size_case{"-3", 100, false},
                                           size_case{"big", 100, false}));

struct flush_case {
  std::string value;
  long interval;
};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.value; }

class LoggerConfAutoFlushTest : public LoggerConfTest,
                                public ::testing::WithParamInterface<flush_case> {};

TEST_P(LoggerConfAutoFlushTest, SetsIntervalNegativeAndNonNumbersGiveNone) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, configure(file_sink(name) + "autoFlush=" + GetParam().value + "\n").result);

  EXPECT_EQ(GetParam().interval, logger_getAutoFlush());
}

// A negative or non-numeric interval ends up the same as an explicit 0, and the file sink is still
// set up.
INSTANTIATE_TEST_SUITE_P(Intervals, LoggerConfAutoFlushTest,
                         ::testing::Values(flush_case{"500", 500}, flush_case{"0", 0},
                                           flush_case{"-1", 0}, flush_case{"soon", 0}));

}  // namespace
