// A fresh temporary directory for one test, removed with everything in it
// when the object goes.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace quenlix::test {

class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string, for C interfaces.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;  // absolute, created by the constructor
};

// Writes `text` to `path`, replacing it.
void write_text(const std::filesystem::path& path, const std::string& text);
// The whole file, or an empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Seconds since the epoch of a local date and time (month 1 to 12), daylight
// saving left to the system.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second = 0);
// Sets the access and modification times of `path` to `when`; false when it
// cannot.
bool set_file_time(const std::filesystem::path& path, std::time_t when);

// Runs `body` with the process's working directory set to `dir`, restoring it
// afterwards. For code whose paths are relative to the working directory.
class working_dir {
 public:
  explicit working_dir(const std::filesystem::path& dir);
  ~working_dir();
  working_dir(const working_dir&) = delete;
  working_dir& operator=(const working_dir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace quenlix::test
