/*
 * Remembers the daemon's own paths and tells whether another path leads to one of them. Since
 * device and inode are compared, not text, a hard link or another spelling matches too.
 */
#include "runtime/owned_files.h"

#include <mutex>
#include <optional>
#include <vector>

#include "runtime/file_system.h"

namespace {

struct owned_files {
  std::mutex mutex;  // start-up adds while another thread may already ask
  std::vector<std::string> paths;
};

owned_files& files() {
  static owned_files owned;
  return owned;
}

}  // namespace

void own_file(std::string path) {
  owned_files& owned = files();
  std::lock_guard lock(owned.mutex);
  owned.paths.push_back(std::move(path));
}

bool is_owned_file(const std::string& path) {
  quenlix::file_system& fs = quenlix::fs();
  const std::optional<quenlix::file_status> asked = fs.status(path, quenlix::symlinks::follow);
  if (!asked) return false;
  owned_files& owned = files();
  std::lock_guard lock(owned.mutex);
  for (const std::string& own : owned.paths) {
    // Asked anew each time, since a rename can put another inode behind the same path.
    const std::optional<quenlix::file_status> status = fs.status(own, quenlix::symlinks::follow);
    if (status && status->device == asked->device && status->inode == asked->inode) return true;
  }
  return false;
}
