// A file system for tests that fails where it is told to: a full disk after
// so many bytes, a refused rename, a file that cannot be opened. It wraps the
// file system in place when it is made and puts itself in its place for
// quenlix::fs() as long as it lives; every operation it is not told to fail
// goes through to the wrapped one.
//
// Any thread may use it (the unpack threads do). Files it opened must be
// closed before it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/file_system.h"

namespace quenlix::test {

class faulty_readable;
class faulty_writable;

// The operations a fault can be put on.
enum class fs_op {
  open_for_read,
  open_for_write,
  read,   // of a file opened for reading
  write,  // of a file opened for writing
  close,  // of a file opened for writing: what it still buffered is lost
  rename,
  remove,
  make_directory,
  status,
  list_directory,
  set_times,
  sync,            // of a file opened for writing
  sync_directory,
};

class faulty_file_system final : public quenlix::file_system {
 public:
  faulty_file_system();
  ~faulty_file_system() override;  // puts the wrapped file system back
  faulty_file_system(const faulty_file_system&) = delete;
  faulty_file_system& operator=(const faulty_file_system&) = delete;

  // From now on every `op` on a path containing `path_part` ("" for every
  // path) fails with `error`. Reads, writes and closes go by the path the
  // file was opened with; a rename by either of its paths.
  void fail(fs_op op, std::string path_part, std::errc error = std::errc::io_error);

  // A disk with `room` bytes free for the files opened for writing whose
  // paths contain `path_part`: their writes take from the room together;
  // the write that would pass it stores the bytes that fit and fails with
  // ENOSPC, as does every later one.
  void fill_disk_after(std::uint64_t room, std::string path_part = "");

  // How many `op` were asked for (failed ones too) on paths containing
  // `path_part`, going by the paths as for fail().
  int calls(fs_op op, const std::string& path_part = "") const;

  std::unique_ptr<quenlix::readable_file> open_for_read(const std::string& path) override;
  std::unique_ptr<quenlix::writable_file> open_for_write(const std::string& path,
                                                         quenlix::symlinks links) override;
  std::error_code rename(const std::string& from, const std::string& to) override;
  std::error_code remove(const std::string& path) override;
  std::error_code make_directory(const std::string& path, mode_t mode) override;
  std::optional<quenlix::file_status> status(const std::string& path,
                                             quenlix::symlinks links) override;
  std::optional<std::vector<quenlix::directory_entry>> list_directory(
      const std::string& path) override;
  std::error_code set_times(const std::string& path, std::time_t when) override;
  bool can_search(const std::string& path) override;
  std::optional<std::uint64_t> free_space(const std::string& path) override;

  // From now on free_space answers `bytes` less what has been written since
  // through this file system, for every path.
  void report_free_space(std::uint64_t bytes);
  std::error_code sync_directory(const std::string& path) override;

 private:
  friend class faulty_readable;
  friend class faulty_writable;

  struct fault {
    fs_op op;
    std::string path_part;
    std::error_code error;
  };
  struct call {
    fs_op op;
    std::string path;
    std::string other_path;  // the destination of a rename
  };

  // Records `op` on `path` (and `other_path`, for a rename) and returns the
  // error it is to fail with, if any.
  std::optional<std::error_code> check(fs_op op, const std::string& path,
                                       const std::string& other_path = "");
  // Of `size` bytes about to be written to `path`, how many the disk takes.
  std::uint64_t take_room(const std::string& path, std::uint64_t size);

  quenlix::file_system* wrapped_;   // the file system in place before, put back at the end
  mutable std::mutex mutex_;        // guards the members below: the unpack threads use them too
  std::vector<fault> faults_;
  std::vector<call> calls_;
  std::optional<std::uint64_t> room_;  // none: the disk never fills
  std::string room_path_part_;
  std::optional<std::uint64_t> free_space_;  // none: the wrapped one's answer
  std::uint64_t written_ = 0;                // bytes written since report_free_space
};

}  // namespace quenlix::test
