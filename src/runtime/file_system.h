// The daemon's one way to the file system. The backup store, the certificate
// store and the file utilities open, write, rename, remove and list files
// through file_system, so that a test can put a full disk or a failed rename
// in their way by installing another implementation. Libraries that open
// files by themselves (the ini library, the zip reader) are not routed
// through it.
//
// Threads: fs() and everything reached through it may be called from any
// thread at once (the main thread and the unpack threads do); the POSIX
// implementation keeps no state of its own. An open file is used by one
// thread at a time. set_file_system_for_test is for tests only, while no
// other thread uses the file system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quenlix {

enum class file_type { regular, directory, symlink, other };

// Whether a final symbolic link of a path is followed.
enum class symlinks { follow, no_follow };

// What the system records of a file.
struct file_status {
  file_type type = file_type::other;
  std::int64_t size = 0;     // bytes
  std::time_t mtime = 0;     // last modification, seconds since the epoch
  std::uint64_t links = 0;   // hard links to the file
  std::uint64_t device = 0;  // with inode, the file's identity
  std::uint64_t inode = 0;
};

// One entry of a directory.
struct directory_entry {
  std::string name;  // within the directory, whole however long
  file_type type;    // of the entry itself: a symbolic link is file_type::symlink
};

// A file open for reading; closed when the object goes.
class readable_file {
 public:
  virtual ~readable_file() = default;

  // Reads up to `size` bytes into `buffer` and sets `got` to their number.
  // Fewer than `size` only at the end of the file (`got` is 0 there) or with
  // an error; after an error nothing more can be read.
  virtual std::error_code read(char* buffer, std::size_t size, std::size_t& got) = 0;
  // The status of the open file; nullopt when it cannot be read.
  virtual std::optional<file_status> status() = 0;
};

// A file open for writing. Written bytes may wait in a buffer: a full disk
// may show only at flush() or close(). Closed (its failure unreported) when
// the object goes.
class writable_file {
 public:
  virtual ~writable_file() = default;

  // Writes all `size` bytes of `data`, or reports why not; some of them may
  // have been written then.
  virtual std::error_code write(const char* data, std::size_t size) = 0;
  // Hands every buffered byte to the system.
  virtual std::error_code flush() = 0;
  // Flushes, then waits until the file's data is on the device.
  virtual std::error_code sync() = 0;
  // Flushes and has the system start writing what it holds of the file to
  // the device, without waiting for it, so that a later sync() has little
  // left to wait for. Only a hint: a failure shows at sync() or close().
  virtual void start_writeback() {}
  // Flushes and closes: the file is whole only when this succeeds. Every
  // call after it fails with EBADF.
  virtual std::error_code close() = 0;
  // The status of the open file; nullopt when it cannot be read.
  virtual std::optional<file_status> status() = 0;
};

class file_system {
 public:
  virtual ~file_system() = default;

  // Opens `path` for reading; null when it cannot be opened. A directory
  // opens, but reading it fails.
  virtual std::unique_ptr<readable_file> open_for_read(const std::string& path) = 0;
  // Opens `path` for writing, created (mode 0666 less the umask) or
  // truncated; null when it cannot be opened. With symlinks::no_follow a
  // symbolic link in its place is refused, never written through.
  virtual std::unique_ptr<writable_file> open_for_write(const std::string& path,
                                                        symlinks links) = 0;
  // Renames `from` to `to` in one step, replacing an existing `to`.
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  // Removes the file, or the empty directory, `path`.
  virtual std::error_code remove(const std::string& path) = 0;
  // Creates the one directory `path` with `mode` (less the umask); its
  // parent must exist (ENOENT otherwise), an existing `path` is EEXIST.
  virtual std::error_code make_directory(const std::string& path, mode_t mode) = 0;
  // The status of `path`, of a final symbolic link itself with
  // symlinks::no_follow; nullopt when it cannot be read (a missing path).
  virtual std::optional<file_status> status(const std::string& path, symlinks links) = 0;
  // Every entry of directory `path` but "." and "..", in the order the
  // system gives; nullopt when it cannot be opened. A read error ends the
  // list early.
  virtual std::optional<std::vector<directory_entry>> list_directory(const std::string& path) = 0;
  // Sets the access and modification times of `path` to `when`.
  virtual std::error_code set_times(const std::string& path, std::time_t when) = 0;
  // True when `path` is a directory (links followed) in which this process
  // may look names up.
  virtual bool can_search(const std::string& path) = 0;
  // The bytes this process may still write on the file system that holds
  // `path`; nullopt when the system cannot tell.
  virtual std::optional<std::uint64_t> free_space(const std::string& path) = 0;
  // Waits until the entries of directory `path` (a file just created in it)
  // are on the device.
  virtual std::error_code sync_directory(const std::string& path) = 0;
};

// The file system in use: the POSIX one unless a test put another in place.
file_system& fs();

// The POSIX file system; lives as long as the process.
file_system& posix_file_system();

// Puts `replacement` in place for fs() (the POSIX one for nullptr) and
// returns the one in place before. `replacement` must outlive its use.
file_system* set_file_system_for_test(file_system* replacement);

}  // namespace quenlix
