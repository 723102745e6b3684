/*
 * Drives the logger through its free functions and compares what reaches the captured standard
 * streams and scratch files. The logger keeps its state between calls, so the fixtures reset it
 * before and after each test. A typical test sets up a sink, then chooses the prefix items,
 * because the first set-up selects all of them, and then logs. Later tests switch on the mode that
 * holds the lines of an io_context event and run the context by hand to see when they come out.
 * The last suite logs the same lines with and without that mode and compares the rotated files.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <latch>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;
namespace fs = std::filesystem;

// Whether `text` has the shape "yy-mm-dd HH:MM:SS.cc".
bool is_stamp(std::string_view text) {
  // A '0' stands for any digit and every other character must match itself. Ranges are not
  // checked, so "99-99-99 99:99:99.99" passes too.
  constexpr std::string_view kShape = "00-00-00 00:00:00.00";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// `line` with the time stamp after its level letter shown as "<stamp>", so a
// whole line can be compared.
std::string mask_stamp(std::string line) {
  // 22 is the level letter, a space and the 20 characters of the stamp. The size test comes first
  // because substr throws when its start lies past the end. A line without a level letter in front
  // of the stamp stays as it is.
  if (line.size() >= 22 && is_stamp(std::string_view(line).substr(2, 20))) {
    line.replace(2, 20, "<stamp>");
  }
  return line;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_reset_for_test(); }
  void TearDown() override { logger_reset_for_test(); }

  // Logs `text` as it is, at INFO.
  static void log_text(const std::string& text) {
    // The text goes in as an argument, not as the format, so a percent sign in it is printed and
    // not interpreted.
    logger_log(LogLevel_INFO, "logger_test.cpp", 1, "%s", text.c_str());
  }
  // The log file as the sink wrote it so far.
  static std::string flushed(const std::string& name) {
    // Flushing first makes the result independent of when the logger writes by itself. Tests about
    // that timing call read_text directly instead.
    logger_flush();
    return read_text(name);
  }
  // A line of `length` characters including its newline.
  static std::string line_of(char c, std::size_t length) {
    // `length` must be at least 1: at 0 the unsigned subtraction would wrap around.
    return std::string(length - 1, c) + "\n";
  }

  // Destroyed after TearDown has run, so the logger has let go of its file before the directory
  // object ends.
  scratch_dir dir_;
};

// ---- time stamp ----

struct stamp_case {
  long microseconds;
  const char* hundredths;
};

// GoogleTest finds this overload by argument-dependent lookup and shows its text for the parameter
// instead of raw bytes.
void PrintTo(const stamp_case& c, std::ostream* os) { *os << c.microseconds << " us"; }

class LoggerTimeStampTest : public ::testing::TestWithParam<stamp_case> {};

TEST_P(LoggerTimeStampTest, LocalTimeWithHundredthsCutNotRounded) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so these values mean April 2022.
  local.tm_year = 2022 - 1900;
  local.tm_mon = 3;
  local.tm_mday = 7;
  local.tm_hour = 10;
  local.tm_min = 36;
  local.tm_sec = 5;
  // -1 lets mktime work out whether daylight saving time applies. The fields are local time and so
  // is the expected stamp, which makes the test independent of the machine's time zone.
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);

  char out[32];
  logger_format_time(out, seconds, GetParam().microseconds);

  // 413000 us gives "22-04-07 10:36:05.41". 999999 us gives .99 and not the next second, since
  // cutting never carries over.
  EXPECT_EQ(std::string("22-04-07 10:36:05") + GetParam().hundredths, out);
  EXPECT_EQ(20u, std::string(out).size());
}

INSTANTIATE_TEST_SUITE_P(Microseconds, LoggerTimeStampTest,
                         ::testing::Values(stamp_case{0, ".00"}, stamp_case{5000, ".00"},
                                           stamp_case{9999, ".00"}, stamp_case{10000, ".01"},
                                           stamp_case{413000, ".41"}, stamp_case{999999, ".99"}));

// ---- line prefix ----

TEST_F(LoggerTest, DaemonOptionsGiveLetterStampAndMessage) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  // Must follow the sink set-up, which would otherwise replace this choice with all four items.
  logeger_option(LogOption_Level | LogOption_Time);
  logger_log(LogLevel_INFO, "db.cpp", 42, "SQLite DataBase : %s\n", "./locallicense.db");
  const std::string out = testing::internal::GetCapturedStderr();

  EXPECT_EQ("I <stamp> SQLite DataBase : ./locallicense.db\n", mask_stamp(out));
}

TEST_F(LoggerTest, AllFourItemsAddCallingThreadIdAndSourceLocation) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(LogOption_Level | LogOption_Time | LogOption_ThreadId | LogOption_Source);
  long thread_id = 0;
  int source_line = 0;
  // A second thread is needed because in the main thread the kernel thread id equals the process
  // id, and a wrong id would go unnoticed.
  std::thread worker([&] {
    thread_id = static_cast<long>(gettid());
    // LOG_INFO must stay on the line directly below this one, or the expected source line is
    // wrong.
    source_line = __LINE__ + 1;
    LOG_INFO("SQLite DataBase : %s\n", "./locallicense.db");
  });
  worker.join();
  const std::string out = testing::internal::GetCapturedStderr();

  ASSERT_NE(static_cast<long>(getpid()), thread_id);  // the kernel id, not the process id
  EXPECT_EQ("I <stamp> " + std::to_string(thread_id) + " logger_test.cpp:" +
                std::to_string(source_line) + ": SQLite DataBase : ./locallicense.db\n",
            mask_stamp(out));
}

TEST_F(LoggerTest, FirstSinkSetUpSelectsEveryPrefixItem) {
  testing::internal::CaptureStderr();
  // Chosen before any sink exists, so the set-up below overrides it and the line carries all four
  // items.
  logeger_option(LogOption_Level);
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logger_log(LogLevel_INFO, "main.cpp", 7, "hello\n");
  const std::string out = testing::internal::GetCapturedStderr();

  EXPECT_EQ("I <stamp> " + std::to_string(gettid()) + " main.cpp:7: hello\n", mask_stamp(out));
}

TEST_F(LoggerTest, LaterSinkSetUpKeepsChosenOptions) {
  const std::string name = dir_.file("app.log");
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(LogOption_Level);
  // The second sink comes after the options were chosen. Were they reset here as on the first
  // set-up, both outputs would show a stamp, thread id and source.
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 0));
  log_text("hello\n");
  const std::string console = testing::internal::GetCapturedStderr();

  EXPECT_EQ("I hello\n", console);
  EXPECT_EQ("I hello\n", flushed(name));
}

struct letter_case {
  int level;
  const char* line;
};

void PrintTo(const letter_case& c, std::ostream* os) { *os << "level " << c.level; }

class LoggerLevelLetterTest : public LoggerTest,
                              public ::testing::WithParamInterface<letter_case> {};

TEST_P(LoggerLevelLetterTest, LineStartsWithLetterOfItsLevel) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(LogOption_Level);
  // The threshold goes down to -1 so that even the level -1 case is let through and its letter can
  // be seen.
  logger_setLevel(-1);
  logger_log(GetParam().level, "f.cpp", 1, "m\n");

  EXPECT_EQ(GetParam().line, testing::internal::GetCapturedStderr());
}

// Levels outside TRACE to FATAL get a blank in place of the letter, so the line starts with two
// spaces: that blank and the separator.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerLevelLetterTest,
    ::testing::Values(letter_case{LogLevel_TRACE, "T m\n"}, letter_case{LogLevel_DEBUG, "D m\n"},
                      letter_case{LogLevel_INFO, "I m\n"}, letter_case{LogLevel_WARN, "W m\n"},
                      letter_case{LogLevel_ERROR, "E m\n"}, letter_case{LogLevel_FATAL, "F m\n"},
                      letter_case{6, "  m\n"}, letter_case{99, "  m\n"}, letter_case{-1, "  m\n"}));

// ---- level threshold ----

TEST_F(LoggerTest, LinesBelowMinimumLevelAreDropped) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(LogOption_Level);
  // The threshold itself still passes: WARN is written and INFO, one level lower, is not.
  logger_setLevel(LogLevel_WARN);
  logger_log(LogLevel_INFO, "f.cpp", 1, "info\n");
  logger_log(LogLevel_WARN, "f.cpp", 1, "warn\n");
  logger_log(LogLevel_ERROR, "f.cpp", 1, "error\n");

  EXPECT_EQ("W warn\nE error\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(LogLevel_WARN, logger_getLevel());
  EXPECT_EQ(0, logger_isEnabled(LogLevel_INFO));
  EXPECT_EQ(1, logger_isEnabled(LogLevel_WARN));
  EXPECT_EQ(1, logger_isEnabled(LogLevel_FATAL));
}

TEST_F(LoggerTest, StartsAtInfo) {
  // Nothing is set here, so this is the level that the reset in SetUp leaves behind.
  EXPECT_EQ(LogLevel_INFO, logger_getLevel());
  EXPECT_EQ(0, logger_isEnabled(LogLevel_DEBUG));
  EXPECT_EQ(1, logger_isEnabled(LogLevel_INFO));
}

// ---- console sink ----

TEST_F(LoggerTest, ConsoleWithoutStreamWritesToStandardOutput) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, logger_initConsoleLogger(nullptr));
  logeger_option(LogOption_Level);
  log_text("to stdout\n");
  // The logger writes to the stdout stream, which may buffer; this pushes the line into the
  // capture.
  std::fflush(stdout);

  EXPECT_EQ("I to stdout\n", testing::internal::GetCapturedStdout());
}

TEST_F(LoggerTest, ConsoleRefusesOtherStreamsAndLinesGoNowhere) {
  FILE* other = std::tmpfile();
  ASSERT_NE(nullptr, other);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  EXPECT_EQ(0, logger_initConsoleLogger(other));
  log_text("nowhere\n");
  std::fflush(stdout);

  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The position counts buffered characters too, so 0 shows that nothing was written to the
  // refused stream, not even into its buffer.
  EXPECT_EQ(0L, std::ftell(other));
  std::fclose(other);
}

TEST_F(LoggerTest, BothSinksGetTheSameFormattedLine) {
  const std::string name = dir_.file("app.log");
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 0));
  logeger_option(LogOption_Level);
  logger_log(LogLevel_INFO, "f.cpp", 1, "%s=%d (%.1f) %s\n", "answer", 42, 2.5, "end");

  EXPECT_EQ("I answer=42 (2.5) end\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("I answer=42 (2.5) end\n", flushed(name));
}

// ---- file sink set-up ----

TEST_F(LoggerTest, FileSinkAppendsToExistingContent) {
  const std::string name = dir_.file("app.log");
  // Written before the set-up, so a sink that opened the file by truncating it would lose this
  // line.
  write_text(name, "earlier run\n");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 0));
  logeger_option(LogOption_Level);
  log_text("this run\n");

  EXPECT_EQ("earlier run\nI this run\n", flushed(name));
}

TEST_F(LoggerTest, FileNameOf255CharactersIsAccepted) {
  // The name is filled up to exactly 255 characters, the longest accepted; the failure suite below
  // refuses 256. The last path component is shorter than the whole, so the logger's own limit
  // decides and not the file system's limit on one component.
  const std::string prefix = dir_.path().string() + "/";
  const std::string name = prefix + std::string(255 - prefix.size(), 'n');
  ASSERT_EQ(255u, name.size());
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 0));
  logeger_option(0);
  log_text("kept\n");

  EXPECT_EQ("kept\n", flushed(name));
}

class LoggerFileSetUpFailureTest : public LoggerTest,
                                   public ::testing::WithParamInterface<std::string> {};

TEST_P(LoggerFileSetUpFailureTest, ReportsNameAndLeavesFileSinkOff) {
  // "<long>": a name of 256 characters in a directory that exists.
  const std::string prefix = dir_.path().string() + "/";
  const std::string name =
      GetParam() == "<long>" ? prefix + std::string(256 - prefix.size(), 'n') : GetParam();
  testing::internal::CaptureStderr();
  // The set-up failed, so the line logged next has no sink. The failure report must then be all
  // that standard error holds.
  EXPECT_EQ(0, logger_initFileLogger(name.c_str(), 100, 1));
  log_text("dropped\n");

  EXPECT_EQ("ERROR: logger: Failed to open file: `" + name + "`\n",
            testing::internal::GetCapturedStderr());
  EXPECT_FALSE(fs::exists(name));
}

INSTANTIATE_TEST_SUITE_P(Names, LoggerFileSetUpFailureTest,
                         ::testing::Values("", "/nonexistent-quenlix-dir/app.log", "<long>"));

// ---- rotation ----

TEST_F(LoggerTest, RotationShiftsBackupsAndStartsNewFileWithTriggeringLine) {
  const std::string name = dir_.file("N");
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 100, 2));
  logeger_option(0);
  // With 60 characters a line and a maximum of 100, two lines fit: the second finds 60 and is
  // written, the third finds 120 and rotates first. Each file therefore ends up with two lines.
  const std::string a = line_of('a', 60), b = line_of('b', 60), c = line_of('c', 60),
                    d = line_of('d', 60), e = line_of('e', 60), f = line_of('f', 60),
                    g = line_of('g', 60);

  log_text(a);
  log_text(b);  // 60 before this line: no rotation yet
  EXPECT_EQ(a + b, flushed(name));
  EXPECT_FALSE(fs::exists(name + ".1"));

  log_text(c);
  // Read without a flush: a renamed file must already be complete.
  EXPECT_EQ(a + b, read_text(name + ".1"));
  EXPECT_EQ(c, flushed(name));
  EXPECT_FALSE(fs::exists(name + ".2"));

  log_text(d);
  log_text(e);
  // The older backup moves to .2 before the main file takes .1; in the other order a + b would be
  // overwritten.
  EXPECT_EQ(a + b, read_text(name + ".2"));
  EXPECT_EQ(c + d, read_text(name + ".1"));
  EXPECT_EQ(e, flushed(name));

  log_text(f);
  log_text(g);
  // Two backups are the limit, so a + b, the oldest pair, is gone now.
  EXPECT_EQ(c + d, read_text(name + ".2"));
  EXPECT_EQ(e + f, read_text(name + ".1"));
  EXPECT_EQ(g, flushed(name));
  EXPECT_FALSE(fs::exists(name + ".3"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LoggerTest, ExistingFileOverMaximumRotatesOnFirstLine) {
  const std::string name = dir_.file("N");
  const std::string earlier = line_of('o', 150);
  write_text(name, earlier);
  // The size count starts from the 150 characters already there, so the first line finds the file
  // over the maximum and rotates.
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 100, 3));
  logeger_option(0);
  log_text("first\n");

  EXPECT_EQ(earlier, read_text(name + ".1"));
  EXPECT_EQ("first\n", flushed(name));
}

// A maximum of 0 or below stands for 1048576 characters. Rotation starts when the existing size
// equals the maximum, not just when it exceeds it.
struct threshold_case {
  long max_size;
  std::size_t existing;
  bool rotates;
};

void PrintTo(const threshold_case& c, std::ostream* os) {
  *os << "max " << c.max_size << ", existing " << c.existing;
}

class LoggerRotationThresholdTest : public LoggerTest,
                                    public ::testing::WithParamInterface<threshold_case> {};

TEST_P(LoggerRotationThresholdTest, RotatesWhenExistingSizeReachesMaximum) {
  const std::string name = dir_.file("N");
  write_text(name, std::string(GetParam().existing, 'o'));
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), GetParam().max_size, 1));
  logeger_option(0);
  log_text("line\n");

  EXPECT_EQ(GetParam().rotates, fs::exists(name + ".1"));
  // "line\n" has 5 characters: alone in a new file after a rotation, or added to the old content,
  // as in 99 + 5 = 104.
  EXPECT_EQ(GetParam().rotates ? 5u : GetParam().existing + 5, flushed(name).size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoggerRotationThresholdTest,
    ::testing::Values(threshold_case{100, 99, false}, threshold_case{100, 100, true},
                      threshold_case{0, 1048575, false}, threshold_case{0, 1048576, true},
                      threshold_case{-7, 1048575, false}, threshold_case{-7, 1048576, true}));

// The size is compared before a line is written, without counting that line. A file can thus pass
// the maximum by part of its last line, as with 102 here.
TEST_F(LoggerTest, SizeCountsCharactersWrittenSinceSetUp) {
  const std::string name = dir_.file("N");
  write_text(name, std::string(90, 'o'));
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 100, 1));
  logeger_option(0);
  log_text("one\n");  // 90 before: stays, 94 after
  log_text("two\n");  // 94 before: stays, 98 after
  log_text("abc\n");  // 98 before: stays, 102 after
  EXPECT_FALSE(fs::exists(name + ".1"));
  log_text("four\n");  // 102 before: rotates

  EXPECT_EQ(std::string(90, 'o') + "one\ntwo\nabc\n", read_text(name + ".1"));
  EXPECT_EQ("four\n", flushed(name));
}

TEST_F(LoggerTest, ZeroBackupsReopensWithoutEmptying) {
  const std::string name = dir_.file("N");
  const std::string earlier = line_of('o', 150);
  write_text(name, earlier);
  testing::internal::CaptureStderr();
  // The 150 characters already exceed the maximum, but with no backups there is no name to move
  // the file to. It is reopened under its own name and keeps its content.
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 100, 0));
  logeger_option(0);
  log_text("one\n");
  log_text("two\n");

  EXPECT_EQ(earlier + "one\ntwo\n", flushed(name));
  EXPECT_FALSE(fs::exists(name + ".1"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LoggerTest, BackupInTheWayIsReportedAndRotationGoesOn) {
  const std::string name = dir_.file("N");
  const std::string earlier = line_of('o', 120);
  write_text(name, earlier);
  // A non-empty directory can neither be removed nor be renamed onto.
  fs::create_directory(name + ".1");
  write_text(name + ".1/inside", "x");
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 100, 1));
  logeger_option(0);
  log_text("after\n");

  // The remove comes first and the rename second, and both fail on the directory. The old file
  // stays under its name, is opened again and gets the new line at its end.
  EXPECT_EQ("ERROR: logger: Failed to remove file: `" + name + ".1`\n" +
                "ERROR: logger: Failed to rename file: `" + name + "` -> `" + name + ".1`\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(earlier + "after\n", flushed(name));
}

TEST_F(LoggerTest, FailedReopenDropsLinesUntilFileCanBeOpenedAgain) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 10, 0));
  logeger_option(0);
  // 11 characters against a maximum of 10, so the next line has to reopen the file.
  log_text("first line\n");
  EXPECT_EQ("first line\n", flushed(name));
  // A directory where the log file was: the reopen at the next rotation fails.
  fs::remove(name);
  // A directory cannot be opened for writing, while its name is still in the way of a new file.
  fs::create_directory(name);

  testing::internal::CaptureStderr();
  log_text("dropped one\n");
  log_text("dropped two\n");
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string failed = "ERROR: logger: Failed to open file: `" + name + "`\n";
  // The error appears twice because each dropped line tries the open again. That retry is also
  // what brings logging back once the directory is removed.
  EXPECT_EQ(failed + failed, errors);

  fs::remove(name);
  log_text("back\n");
  EXPECT_EQ("back\n", flushed(name));
}

// ---- flushing ----

TEST_F(LoggerTest, AutoFlushPushesFirstLineToTheFile) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 0));
  logeger_option(0);
  logger_autoFlush(1000);
  log_text("on disk\n");

  // Read without calling logger_flush, or the test would pass whatever the interval did.
  EXPECT_EQ("on disk\n", read_text(name));
}

// The daemon is only ever stopped by a signal: a line left in the stream's
// buffer would be lost, so every whole line reaches the file at once, also
// without a flush interval and after a rotation.
class LoggerNoAutoFlushTest : public LoggerTest, public ::testing::WithParamInterface<long> {};

TEST_P(LoggerNoAutoFlushTest, WholeLineReachesTheFileAtOnce) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 10, 1));
  logeger_option(0);
  logger_autoFlush(GetParam());
  // 11 characters reach the maximum of 10, so the second line rotates and is checked in a freshly
  // opened file.
  log_text("first line\n");
  EXPECT_EQ("first line\n", read_text(name));
  log_text("after rotation\n");
  EXPECT_EQ("after rotation\n", read_text(name));
}

INSTANTIATE_TEST_SUITE_P(Intervals, LoggerNoAutoFlushTest, ::testing::Values(0L, -5L));

// ---- concurrency ----

TEST_F(LoggerTest, ConcurrentLinesStayWholeInOrderAndNoneIsLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // Enough that no backup is dropped: 16000 lines of at most 86 characters make about 42 files of
  // 32768. The check on the highest number below proves that the limit was not reached, so a
  // missing line is a lost line.
  constexpr int kBackups = 100;
  const std::string payload = "the quick brown fox jumps over the lazy dog";
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 32768, kBackups));
  logeger_option(LogOption_Level | LogOption_Time);

  std::latch start(kThreads);  // all threads log at once
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        logger_log(LogLevel_INFO, "f.cpp", 1, "thread %d line %d %s\n", t, i, payload.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  logger_reset_for_test();  // closes the file

  ASSERT_TRUE(fs::exists(name + ".1"));
  ASSERT_FALSE(fs::exists(name + "." + std::to_string(kBackups)));
  std::string all;
  // The highest number is the oldest file, so counting down and adding the main file last restores
  // the order of writing. Unused numbers add nothing.
  for (int k = kBackups; k >= 1; --k) all += read_text(name + "." + std::to_string(k));
  all += read_text(name);

  // Holds for each thread the line number expected next. Threads may interleave in any way, but
  // the numbers of one thread must rise without gaps or repeats.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    const std::string rest = mask_stamp(line);
    int t = -1;
    int i = -1;
    int consumed = 0;
    // sscanf does not count %n in its result, hence 2. It stores where the payload starts, after
    // the space before it has been skipped.
    ASSERT_EQ(2, std::sscanf(rest.c_str(), "I <stamp> thread %d line %d %n", &t, &i, &consumed))
        << line;
    ASSERT_EQ(payload, rest.substr(consumed)) << line;
    // Must come before next[t] is used, since a damaged line could yield an index out of range.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(next[t], i) << line;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(kThreads * kLines, total);
}

// ---- lines held per event ----

// Standard error replaced by a packet socket for the object's life, so each
// write(2) to it arrives as one message that the test can take apart.
class stderr_packets {
 public:
  stderr_packets() {
    int pair[2];
    // On failure both descriptors stay -1, ready() returns false and standard error is untouched.
    // SOCK_SEQPACKET keeps message boundaries, which a stream socket would not.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
    reader_ = pair[0];
    // Sends what stderr still buffers to the old target before the descriptor is switched.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(pair[1], STDERR_FILENO);
    // Standard error is now the write end, so this extra descriptor is not needed.
    close(pair[1]);
  }
  ~stderr_packets() {
    // Flushed while the socket is still in place, so leftovers do not reach the real standard
    // error.
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (reader_ >= 0) close(reader_);
  }
  // The object owns two descriptors; a copy would close them and restore standard error a second
  // time.
  stderr_packets(const stderr_packets&) = delete;
  stderr_packets& operator=(const stderr_packets&) = delete;

  bool ready() const { return reader_ >= 0 && saved_ >= 0; }
  // Every message written so far, one element per write(2).
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    // 1 MiB, because whatever part of a packet does not fit the buffer is thrown away by recv.
    std::string buffer(1 << 20, '\0');
    for (;;) {
      // Standard error still holds the write end, so a blocking recv would wait forever once the
      // queue is empty. MSG_DONTWAIT makes it fail instead, which ends the loop.
      const ssize_t got = recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      messages.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
    return messages;
  }

 private:
  int reader_ = -1;
  int saved_ = -1;
};

class LoggerBatchTest : public LoggerTest {
 protected:
  // TearDown resets the logger before this member is destroyed, so the logger leaves the batch
  // mode while the io_context still exists.
  boost::asio::io_context io_;  // stands for the daemon's main io_context
};

TEST_F(LoggerBatchTest, LinesOfOneEventReachTheConsoleInOneWriteInOrder) {
  stderr_packets packets;
  ASSERT_TRUE(packets.ready());
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(0);
  logger_batch_events(io_);

  boost::asio::post(io_, [] {
    log_text("first\n");
    log_text("second\n");
    log_text("third\n");
  });
  io_.run_one();  // the event
  EXPECT_TRUE(packets.take().empty());  // held until the handler returned
  io_.run_one();  // the flush it posted
  // One element means one write. Three separate writes would have arrived as three messages.
  EXPECT_EQ(std::vector<std::string>{"first\nsecond\nthird\n"}, packets.take());

  // An io_context that runs out of work counts as stopped. Without the restart, run() would return
  // at once and the logger would not hold the line.
  io_.restart();  // out of work, as the daemon's loop never is
  boost::asio::post(io_, [] { log_text("next event\n"); });
  io_.run();
  EXPECT_EQ(std::vector<std::string>{"next event\n"}, packets.take());
}

TEST_F(LoggerBatchTest, HeldLinesReachTheFileAfterTheHandler) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(LogOption_Level | LogOption_Time);
  logger_batch_events(io_);

  // Logged outside any handler, yet held as well: the file stays empty until run() carries out the
  // posted flush.
  log_text("one\n");
  log_text("two\n");
  EXPECT_EQ("", read_text(name));
  io_.run();
  const std::string text = read_text(name);
  // 27 is the letter, a space, 20 characters of stamp, another space and "one\n" with 4.
  ASSERT_EQ(2 * 27, text.size()) << text;
  EXPECT_EQ("I <stamp> one\n", mask_stamp(text.substr(0, 27)));
  EXPECT_EQ("I <stamp> two\n", mask_stamp(text.substr(27)));
}

TEST_F(LoggerBatchTest, LoggerFlushWritesHeldLinesOnce) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(0);
  logger_batch_events(io_);

  log_text("held\n");
  // Writes the held lines and empties the batch, so the flush still queued in io_ must not write
  // them again.
  logger_flush();
  EXPECT_EQ("held\n", read_text(name));
  io_.run();  // the flush posted for the line finds nothing left
  EXPECT_EQ("held\n", read_text(name));
}

// The connections write the held lines out before each write to a peer.
TEST_F(LoggerBatchTest, WriteHeldPutsTheLinesSoFarInTheLogBeforeTheEventEnds) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(0);
  logger_batch_events(io_);

  log_text("before the reply\n");
  logger_write_held();
  EXPECT_EQ("before the reply\n", read_text(name));
  log_text("after it\n");
  EXPECT_EQ("before the reply\n", read_text(name)) << "later lines are held again";
  io_.run();
  EXPECT_EQ("before the reply\nafter it\n", read_text(name));
}

TEST_F(LoggerBatchTest, OtherThreadsWriteAtOnceAfterTheHeldLines) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(0);
  logger_batch_events(io_);

  log_text("main\n");
  // A line from another thread is not held, but the held line goes out before it, so the file
  // keeps the order of logging. The join makes the write complete before the file is read.
  std::thread([] { log_text("worker\n"); }).join();
  EXPECT_EQ("main\nworker\n", read_text(name));
}

TEST_F(LoggerBatchTest, LineLongerThanTheBatchFollowsTheHeldLines) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(0);
  logger_batch_events(io_);
  // Too long for the batch to hold. It is written directly, after the lines already held, so both
  // are in the file before io_ runs.
  const std::string longer = line_of('x', 100000);

  log_text("short\n");
  log_text(longer);
  EXPECT_EQ("short\n" + longer, read_text(name));
}

TEST_F(LoggerBatchTest, ManyLinesOfOneEventAreAllKeptInOrder) {
  const std::string name = dir_.file("N");
  // The lines come to about 254000 characters, so 64 MiB keeps rotation out of this test.
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 64L * 1024 * 1024, 1));
  logeger_option(0);
  logger_batch_events(io_);

  std::string expected;
  for (int i = 0; i < 5000; ++i) {  // more lines and characters than one batch holds
    const std::string line = "line " + std::to_string(i) + " " + std::string(40, 'p') + "\n";
    log_text(line);
    expected += line;
  }
  io_.run();
  EXPECT_EQ(expected, read_text(name));
}

TEST_F(LoggerBatchTest, StoppedIoContextWritesLinesAtOnce) {
  const std::string name = dir_.file("N");
  ASSERT_EQ(1, logger_initFileLogger(name.c_str(), 0, 1));
  logeger_option(0);
  logger_batch_events(io_);
  // A stopped io_context would not run the posted flush, so holding the line would leave it
  // unwritten.
  io_.stop();

  log_text("at once\n");
  EXPECT_EQ("at once\n", read_text(name));
}

TEST_F(LoggerBatchTest, WithoutTheModeEveryLineIsWrittenAtOnce) {
  stderr_packets packets;
  ASSERT_TRUE(packets.ready());
  ASSERT_EQ(1, logger_initConsoleLogger(stderr));
  logeger_option(0);

  log_text("a\n");
  log_text("b\n");
  // The outer parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"a\n", "b\n"}), packets.take());
}

// Rotation with lines held per event: the files must come out exactly as
// when every line is written at once.
struct held_rotation_case {
  // Also becomes the test's name suffix, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  long max_size;
  unsigned char backups;
  std::size_t existing;                 // characters already in the file
  std::vector<std::size_t> event_sizes;  // lines per event
  // Includes the newline and must leave room for the running number, a space and that newline.
  std::size_t line_length;
};

void PrintTo(const held_rotation_case& c, std::ostream* os) { *os << c.name; }

class LoggerHeldRotationTest : public ::testing::TestWithParam<held_rotation_case> {
 protected:
  void SetUp() override { logger_reset_for_test(); }
  void TearDown() override { logger_reset_for_test(); }

  // The main file and each backup after logging the case's events, held
  // per event or not.
  static std::vector<std::string> files_after(const held_rotation_case& c,
                                              const std::filesystem::path& dir, bool held) {
    const std::string name = (dir / "N").string();
    // `existing` counts the newline: 150 gives 149 letters and a newline. At 0 the file is left
    // for the logger to create.
    if (c.existing > 0) write_text(name, std::string(c.existing - 1, 'o') + "\n");
    boost::asio::io_context io;
    logger_reset_for_test();
    // A fatal GoogleTest assertion needs a function returning void, so failure is reported as an
    // empty list, which the test checks for.
    if (logger_initFileLogger(name.c_str(), c.max_size, c.backups) != 1) return {};
    logeger_option(0);
    if (held) logger_batch_events(io);
    int line = 0;
    for (const std::size_t lines : c.event_sizes) {
      // `lines` is copied because it changes with each turn of the loop. `line` is shared so that
      // numbering runs on across events, and it outlives the handlers, which run inside io.run()
      // below.
      boost::asio::post(io, [&line, lines, &c] {
        for (std::size_t i = 0; i < lines; ++i, ++line) {
          std::string text = std::to_string(line) + " ";
          text += std::string(c.line_length - text.size() - 1, 'l') + "\n";
          logger_log(LogLevel_INFO, "f.cpp", 1, "%s", text.c_str());
        }
      });
    }
    io.run();
    logger_reset_for_test();  // closes the file
    std::vector<std::string> files{read_text(name)};
    // Goes one number past the limit, so a surplus backup in one of the runs shows up as a
    // difference.
    for (int k = 1; k <= c.backups + 1; ++k) {
      files.push_back(read_text(name + "." + std::to_string(k)));
    }
    return files;
  }

  // Separate directories let both runs use the same file name without seeing each other's files.
  scratch_dir at_once_;
  scratch_dir held_;
};

TEST_P(LoggerHeldRotationTest, FilesMatchLinesWrittenAtOnce) {
  const held_rotation_case& c = GetParam();
  // Writing at once serves as the reference, so no file contents have to be spelled out by hand.
  const std::vector<std::string> expected = files_after(c, at_once_.path(), false);
  ASSERT_FALSE(expected.empty());
  // Without a rotation the two runs would agree trivially. With zero backups no .1 file appears,
  // so that case cannot be checked this way.
  if (c.backups > 0) {
    ASSERT_FALSE(expected[1].empty()) << "the case must rotate";
  }
  EXPECT_EQ(expected, files_after(c, held_.path(), true));
}

// In the first case lines of 30 find 0, 30, 60 and 90, and the fifth finds 120 and rotates within
// its event. In the second, two lines of 50 fill 100 exactly, so the next event's first line
// rotates. In the fourth, two lines of 33 pass 64, so 40 lines rotate 19 times.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerHeldRotationTest,
    ::testing::Values(
        held_rotation_case{"rotates_inside_one_event", 100, 2, 0, {7}, 30},
        held_rotation_case{"rotates_at_first_line_of_event", 100, 3, 0, {2, 2, 2, 2}, 50},
        held_rotation_case{"existing_file_over_maximum", 100, 2, 150, {3}, 20},
        held_rotation_case{"many_rotations_in_one_event", 64, 3, 0, {40}, 33},
        held_rotation_case{"no_backups_reopens", 100, 0, 0, {5, 5}, 30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
