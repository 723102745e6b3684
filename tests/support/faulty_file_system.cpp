/*
 * Puts a layer in front of the wrapped file system that can fail, count and limit operations.
 * Those named in fs_op first go through check(), which logs the call and looks for a matching
 * fault, and reach the wrapped file system only when there is none. An opened file comes back
 * inside a faulty_readable or faulty_writable, which remembers its owner and opening path, so that
 * later reads and writes meet the same faults, disk room and byte count. One mutex guards that
 * shared state; it is released before any call to the wrapped file system.
 */
#include "faulty_file_system.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quenlix::test {

namespace {

// A plain substring test, not a match of whole path components; an empty part is found in every
// path.
bool contains(const std::string& path, const std::string& part) {
  return path.find(part) != std::string::npos;
}

// Faults of open(), as the POSIX file system reports them: null, errno set.
template <class File>
std::unique_ptr<File> refused(const std::error_code& error) {
  // fail() makes the error from a std::errc, whose values are the errno numbers, so the value can
  // be stored unchanged.
  errno = error.value();
  return nullptr;
}

}  // namespace

// Only read() can be made to fail here. A fault on fs_op::status concerns lookups by path and
// leaves status() of an open file alone.
class faulty_readable final : public quenlix::readable_file {
 public:
  faulty_readable(faulty_file_system& owner, std::string path,
                  std::unique_ptr<quenlix::readable_file> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  std::error_code read(char* buffer, std::size_t size, std::size_t& got) override {
    // Cleared first, so that a caller looking at the count after an injected failure finds no
    // bytes.
    got = 0;
    if (auto error = owner_.check(fs_op::read, path_)) return *error;
    return inner_->read(buffer, size, got);
  }

  std::optional<quenlix::file_status> status() override { return inner_->status(); }

 private:
  faulty_file_system& owner_;
  std::string path_;                              // as opened
  std::unique_ptr<quenlix::readable_file> inner_;  // never null
};

class faulty_writable final : public quenlix::writable_file {
 public:
  faulty_writable(faulty_file_system& owner, std::string path,
                  std::unique_ptr<quenlix::writable_file> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  std::error_code write(const char* data, std::size_t size) override {
    if (auto error = owner_.check(fs_op::write, path_)) return *error;
    // The fault comes before the room, so a write refused by fail() uses none. With 10 bytes of
    // room, a write of 6 leaves 4; the next write of 6 stores 4 and fails, and later ones get 0.
    const std::uint64_t room = owner_.take_room(path_, size);
    {
      // take_room() has already released the mutex, which is not recursive: calling it with this
      // lock held would deadlock.
      std::lock_guard lock(owner_.mutex_);
      owner_.written_ += room;
    }
    // Without a limit on this path, room equals size and the write passes whole. So does a write
    // of zero bytes on a full disk, as 0 equals 0.
    if (room == size) return inner_->write(data, size);
    // What fits is written, as a disk filling up part way through a write
    // stores it.
    if (room > 0) inner_->write(data, static_cast<std::size_t>(room));
    // Returned whatever the partial write gave, so the caller sees the full disk and not the inner
    // error.
    return std::make_error_code(std::errc::no_space_on_device);
  }

  // Flushing has no fs_op, so it is neither counted nor failed.
  std::error_code flush() override { return inner_->flush(); }
  std::error_code sync() override {
    if (auto error = owner_.check(fs_op::sync, path_)) return *error;
    return inner_->sync();
  }
  void start_writeback() override { inner_->start_writeback(); }

  std::error_code close() override {
    if (auto error = owner_.check(fs_op::close, path_)) {
      // The inner file is closed even when the close is to fail, so that it does not stay open;
      // its own result is dropped.
      inner_->close();
      return *error;
    }
    return inner_->close();
  }

  std::optional<quenlix::file_status> status() override { return inner_->status(); }

 private:
  faulty_file_system& owner_;
  std::string path_;                              // as opened
  std::unique_ptr<quenlix::writable_file> inner_;  // never null
};

// The call hands back the file system that was in place, which the destructor installs again.
// Nested objects must therefore go in the reverse order of their making.
faulty_file_system::faulty_file_system() : wrapped_(quenlix::set_file_system_for_test(this)) {}

faulty_file_system::~faulty_file_system() { quenlix::set_file_system_for_test(wrapped_); }

void faulty_file_system::fail(fs_op op, std::string path_part, std::errc error) {
  std::lock_guard lock(mutex_);
  faults_.push_back({op, std::move(path_part), std::make_error_code(error)});
}

void faulty_file_system::fill_disk_after(std::uint64_t room, std::string path_part) {
  std::lock_guard lock(mutex_);
  // There is one room and one path part: a second call replaces both and does not add to what is
  // left.
  room_ = room;
  room_path_part_ = std::move(path_part);
}

int faulty_file_system::calls(fs_op op, const std::string& path_part) const {
  std::lock_guard lock(mutex_);
  // A rename whose two paths both match counts once. For other operations other_path is empty and
  // matches only an empty part.
  return static_cast<int>(std::ranges::count_if(calls_, [&](const call& c) {
    return c.op == op && (contains(c.path, path_part) || contains(c.other_path, path_part));
  }));
}

// An empty optional means go ahead. Callers must test the optional itself, not the error code in
// it.
std::optional<std::error_code> faulty_file_system::check(fs_op op, const std::string& path,
                                                         const std::string& other_path) {
  std::lock_guard lock(mutex_);
  // Recorded before the faults are searched, so that calls() includes the operations that fail.
  calls_.push_back({op, path, other_path});
  // Faults are tried in the order they were added and the first match wins, so a later fail()
  // cannot change the error of an earlier one that also matches.
  for (const fault& f : faults_) {
    if (f.op != op) continue;
    if (contains(path, f.path_part) || (!other_path.empty() && contains(other_path, f.path_part))) {
      return f.error;
    }
  }
  return std::nullopt;
}

std::uint64_t faulty_file_system::take_room(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!room_ || !contains(path, room_path_part_)) return size;
  // Taking the smaller of the two keeps the unsigned room from wrapping below zero.
  const std::uint64_t taken = std::min(size, *room_);
  *room_ -= taken;
  return taken;
}

std::unique_ptr<quenlix::readable_file> faulty_file_system::open_for_read(const std::string& path) {
  if (auto error = check(fs_op::open_for_read, path)) {
    return refused<quenlix::readable_file>(*error);
  }
  std::unique_ptr<quenlix::readable_file> inner = wrapped_->open_for_read(path);
  // A null from the wrapped file system is passed on as it is, which also keeps inner_ from ever
  // being null.
  if (!inner) return nullptr;
  return std::make_unique<faulty_readable>(*this, path, std::move(inner));
}

std::unique_ptr<quenlix::writable_file> faulty_file_system::open_for_write(
    const std::string& path, quenlix::symlinks links) {
  if (auto error = check(fs_op::open_for_write, path)) {
    return refused<quenlix::writable_file>(*error);
  }
  std::unique_ptr<quenlix::writable_file> inner = wrapped_->open_for_write(path, links);
  if (!inner) return nullptr;
  return std::make_unique<faulty_writable>(*this, path, std::move(inner));
}

std::error_code faulty_file_system::rename(const std::string& from, const std::string& to) {
  if (auto error = check(fs_op::rename, from, to)) return *error;
  return wrapped_->rename(from, to);
}

std::error_code faulty_file_system::remove(const std::string& path) {
  if (auto error = check(fs_op::remove, path)) return *error;
  return wrapped_->remove(path);
}

std::error_code faulty_file_system::make_directory(const std::string& path, mode_t mode) {
  if (auto error = check(fs_op::make_directory, path)) return *error;
  return wrapped_->make_directory(path, mode);
}

std::optional<quenlix::file_status> faulty_file_system::status(const std::string& path,
                                                               quenlix::symlinks links) {
  // The result has no place for an error code, so the one given to fail() is dropped and the
  // caller sees only an empty status.
  if (check(fs_op::status, path)) return std::nullopt;
  return wrapped_->status(path, links);
}

std::optional<std::vector<quenlix::directory_entry>> faulty_file_system::list_directory(
    const std::string& path) {
  if (check(fs_op::list_directory, path)) return std::nullopt;
  return wrapped_->list_directory(path);
}

std::error_code faulty_file_system::set_times(const std::string& path, std::time_t when) {
  if (auto error = check(fs_op::set_times, path)) return *error;
  return wrapped_->set_times(path, when);
}

bool faulty_file_system::can_search(const std::string& path) { return wrapped_->can_search(path); }

std::optional<std::uint64_t> faulty_file_system::free_space(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // After report_free_space(100), 30 bytes written leave 70; 150 written give 0, where a bare
    // unsigned subtraction would wrap to a huge number.
    if (free_space_) return *free_space_ > written_ ? *free_space_ - written_ : 0;
  }
  return wrapped_->free_space(path);
}

void faulty_file_system::report_free_space(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
  written_ = 0;
}

std::error_code faulty_file_system::sync_directory(const std::string& path) {
  if (auto error = check(fs_op::sync_directory, path)) return *error;
  return wrapped_->sync_directory(path);
}

}  // namespace quenlix::test
