#include "runtime/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace quenlix {
namespace {

// The error the last failed call left in errno; EIO when it left none.
std::error_code last_error() {
  const int error = errno;
  return {error != 0 ? error : EIO, std::generic_category()};
}

std::error_code result_of(int returned) { return returned == 0 ? std::error_code() : last_error(); }

file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  return file_type::other;
}

file_status status_of(const struct stat& info) {
  return {type_of(info.st_mode),
          static_cast<std::int64_t>(info.st_size),
          info.st_mtime,
          static_cast<std::uint64_t>(info.st_nlink),
          static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<file_status> status_of_descriptor(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  return status_of(info);
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// A descriptor as a stdio stream, so that small writes are gathered in its
// buffer; the descriptor is closed when no stream can be made of it.
file_ptr stream_of(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file_ptr(file);
}

class posix_readable final : public readable_file {
 public:
  explicit posix_readable(file_ptr file) : file_(std::move(file)) {}

  std::error_code read(char* buffer, std::size_t size, std::size_t& got) override {
    errno = 0;
    got = size == 0 ? 0 : std::fread(buffer, 1, size, file_.get());
    return std::ferror(file_.get()) != 0 ? last_error() : std::error_code();
  }

  std::optional<file_status> status() override { return status_of_descriptor(fileno(file_.get())); }

 private:
  file_ptr file_;  // never null
};

class posix_writable final : public writable_file {
 public:
  // Writes of at least this many bytes bypass the stream's buffer.
  static constexpr std::size_t kDirectWrite = 16 * 1024;

  explicit posix_writable(file_ptr file) : file_(std::move(file)) {}

  std::error_code write(const char* data, std::size_t size) override {
    if (!file_) return closed();
    if (size == 0) return {};
    if (size >= kDirectWrite) {
      // A large piece (an upload's) goes to the system in one write, after
      // what the stream holds, rather than cut at the edge of its buffer.
      if (std::fflush(file_.get()) != 0) return last_error();
      const int fd = fileno(file_.get());
      while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
          if (errno == EINTR) continue;
          return last_error();
        }
        if (written == 0) return std::make_error_code(std::errc::io_error);
        data += written;
        size -= static_cast<std::size_t>(written);
      }
      return {};
    }
    errno = 0;
    return std::fwrite(data, 1, size, file_.get()) == size ? std::error_code() : last_error();
  }

  std::error_code flush() override {
    if (!file_) return closed();
    return result_of(std::fflush(file_.get()));
  }

  std::error_code sync() override {
    if (std::error_code error = flush()) return error;
    return result_of(fsync(fileno(file_.get())));
  }

  void start_writeback() override {
    if (!file_ || std::fflush(file_.get()) != 0) return;
    sync_file_range(fileno(file_.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  std::error_code close() override {
    if (!file_) return closed();
    return result_of(std::fclose(file_.release()));
  }

  std::optional<file_status> status() override {
    if (!file_) return std::nullopt;
    return status_of_descriptor(fileno(file_.get()));
  }

 private:
  static std::error_code closed() { return std::make_error_code(std::errc::bad_file_descriptor); }

  file_ptr file_;  // null once closed
};

class posix_file_system_impl final : public file_system {
 public:
  std::unique_ptr<readable_file> open_for_read(const std::string& path) override {
    file_ptr file = stream_of(open(path.c_str(), O_RDONLY | O_CLOEXEC), "rb");
    if (!file) return nullptr;
    return std::make_unique<posix_readable>(std::move(file));
  }

  std::unique_ptr<writable_file> open_for_write(const std::string& path, symlinks links) override {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (links == symlinks::no_follow) flags |= O_NOFOLLOW;
    file_ptr file = stream_of(open(path.c_str(), flags, 0666), "wb");
    if (!file) return nullptr;
    return std::make_unique<posix_writable>(std::move(file));
  }

  std::error_code rename(const std::string& from, const std::string& to) override {
    return result_of(std::rename(from.c_str(), to.c_str()));
  }

  std::error_code remove(const std::string& path) override {
    return result_of(std::remove(path.c_str()));
  }

  std::error_code make_directory(const std::string& path, mode_t mode) override {
    return result_of(mkdir(path.c_str(), mode));
  }

  std::optional<file_status> status(const std::string& path, symlinks links) override {
    struct stat info {};
    const int result =
        links == symlinks::follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
    if (result != 0) return std::nullopt;
    return status_of(info);
  }

  std::optional<std::vector<directory_entry>> list_directory(const std::string& path) override {
    dir_ptr dir(opendir(path.c_str()));
    if (!dir) return std::nullopt;
    std::vector<directory_entry> entries;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entry_type(*entry, path)});
    }
    return entries;
  }

  std::error_code set_times(const std::string& path, std::time_t when) override {
    const utimbuf times{when, when};
    return result_of(utime(path.c_str(), &times));
  }

  std::error_code sync_directory(const std::string& path) override {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error = result_of(fsync(fd));
    close(fd);
    // A file system that cannot sync a directory keeps its entries its own
    // way; there is nothing more to wait for.
    if (error == std::errc::invalid_argument || error == std::errc::not_supported) error = {};
    return error;
  }

  bool can_search(const std::string& path) override {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
  }

  std::optional<std::uint64_t> free_space(const std::string& path) override {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  // The entry's own type; a file system that does not report types in its
  // listing is asked with lstat.
  static file_type entry_type(const dirent& entry, const std::string& dir) {
    switch (entry.d_type) {
      case DT_REG:
        return file_type::regular;
      case DT_DIR:
        return file_type::directory;
      case DT_LNK:
        return file_type::symlink;
      case DT_UNKNOWN: {
        struct stat info {};
        const std::string path = dir + "/" + entry.d_name;
        return lstat(path.c_str(), &info) == 0 ? type_of(info.st_mode) : file_type::other;
      }
      default:
        return file_type::other;
    }
  }
};

// The file system fs() answers with; null for the POSIX one. Atomic because
// the unpack threads read it while the main thread runs.
std::atomic<file_system*> g_replacement{nullptr};

}  // namespace

file_system& posix_file_system() {
  // Never destroyed: a detached unpack thread may still reach it while the
  // process exits.
  union never_destroyed {
    posix_file_system_impl files;
    never_destroyed() : files() {}
    ~never_destroyed() {}
  };
  static never_destroyed instance;
  return instance.files;
}

file_system& fs() {
  file_system* replacement = g_replacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : posix_file_system();
}

file_system* set_file_system_for_test(file_system* replacement) {
  file_system* previous = g_replacement.exchange(replacement, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &posix_file_system();
}

}  // namespace quenlix
