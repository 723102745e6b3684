/*
 * Gives tests temporary files, file times and a working directory, with destructors that clean up
 * and ignore errors, since an exception leaving a destructor would end the program.
 */
#include "scratch_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>
#include <utime.h>

namespace quenlix::test {

scratch_dir::scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenlix-test.XXXXXX").string();
  // mkdtemp() replaces the X's in place, so the pattern must be writable and is the real path only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Negative makes mktime() find out itself whether daylight saving applies.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

bool set_file_time(const std::filesystem::path& path, std::time_t when) {
  const utimbuf times{when, when};
  return utime(path.c_str(), &times) == 0;
}

working_dir::working_dir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  // The old directory is saved before this change. The setting belongs to the whole process, so
  // other threads see it too.
  std::filesystem::current_path(dir);
}

working_dir::~working_dir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace quenlix::test
