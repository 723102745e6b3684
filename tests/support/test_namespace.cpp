/*
 * Builds the namespace in a fixed order: unshare, identity maps, private mounts, then loopback;
 * the first failure stops it with the reason in `why`, and steps already done are not undone.
 */
#include "test_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_harness.h"

namespace quenlix::test {

namespace {

bool write_proc_file(const char* path, const std::string& text, std::string& why) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("open ") + path + ": " + strerror(errno);
    return false;
  }
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written) why = std::string("write ") + path + ": " + strerror(errno);
  close(fd);
  return written;
}

}  // namespace

bool enter_private_namespace(std::string& why) {
  // Read before unshare(), because in the new user namespace the ids are unmapped until the maps
  // are written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + strerror(errno) +
          " (are unprivileged user namespaces enabled?)";
    return false;
  }
  // The kernel wants setgroups denied before an unprivileged process may write gid_map. For uid
  // 1000 the map "0 1000 1" makes that one user root inside.
  if (!write_proc_file("/proc/self/setgroups", "deny", why) ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", why) ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", why)) {
    return false;
  }
  // Mounts made by the tests (the tmpfs on /run) stay inside this namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount --make-rprivate /: ") + strerror(errno);
    return false;
  }
  // A new network namespace starts with its loopback down.
  if (run_command({"ip", "link", "set", "lo", "up"}) != 0) {
    why = "ip link set lo up failed";
    return false;
  }
  return true;
}

}  // namespace quenlix::test
