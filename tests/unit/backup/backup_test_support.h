// What the backup tests share: a log file to read the lines back from, and a
// shell command's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/logger.h"
#include "scratch_dir.h"

namespace backup_test {

// Whether `text` holds `part`, showing both when it does not.
inline ::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

// How often `part` occurs in `text`.
inline int Occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The standard output of `command` and whether it exited with 0.
struct command_result {
  std::string output;
  bool ok = false;
};

inline command_result run_command(const std::string& command) {
  command_result result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) result.output.append(block, got);
  result.ok = pclose(pipe) == 0;
  return result;
}

// A fixture whose log lines go to a file of their own, outside the
// directory under test.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(log_dir_.file("backup.log").c_str(), 0, 0), 1);
  }
  void TearDown() override { logger_reset_for_test(); }

  std::string log() {
    logger_flush();
    return quenlix::test::read_text(log_dir_.file("backup.log"));
  }

  quenlix::test::scratch_dir dir_;

 private:
  quenlix::test::scratch_dir log_dir_;
};

}  // namespace backup_test
