#include "runtime/startup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/file_system.h"
#include "runtime/logger.h"

lan_info mylan{};

namespace {

constexpr const char* kProgramTitle = "Quenlix Server";  // 14 characters wide in the frame
constexpr const char* kBannerRule = "===================================";

// Owns a socket descriptor for the length of one query.
class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  ~scoped_fd() {
    if (fd_ >= 0) close(fd_);
  }
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;  // -1 when none was opened
};

// The pid file this process claimed: its descriptor holds the lock.
struct claimed_pid_file {
  int fd = -1;  // -1 when none is claimed
  char path[4096] = {};
};
claimed_pid_file s_pid_file;

// Asks the kernel for one IPv4 address of the interface; 0.0.0.0 when the
// query fails (its error is printed under `what`).
in_addr query_address(int fd, const char* name, unsigned long request, const char* what) {
  ifreq req{};
  strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, request, &req) < 0) {
    perror(what);
    return in_addr{};
  }
  in_addr address{};
  memcpy(&address, &reinterpret_cast<const sockaddr_in*>(&req.ifr_addr)->sin_addr, sizeof address);
  return address;
}

void write_dotted(in_addr address, char (&out)[16]) {
  if (inet_ntop(AF_INET, &address, out, sizeof out) == nullptr) {
    snprintf(out, sizeof out, "0.0.0.0");
  }
}

}  // namespace

void pidfile_write(const char* path) {
  // Opened without truncating: while another instance holds the lock, its
  // pid stays in the file.
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "failed to open pid file:%s:%s\n", path, strerror(errno));
    abort();
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t got = pread(fd, text, sizeof text - 1, 0);
      text[got > 0 ? got : 0] = '\0';
      text[strcspn(text, "\n")] = '\0';
      fprintf(stderr, "quenlix already running (pid %s)\n", text[0] != '\0' ? text : "?");
      exit(1);
    }
    fprintf(stderr, "failed to lock pid file:%s:%s\n", path, strerror(why));
    abort();
  }
  char text[32];
  const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
    fprintf(stderr, "failed to write pid file:%s:%s\n", path, strerror(errno));
    abort();
  }
  // The descriptor stays open, and with it the lock, until the process ends.
  s_pid_file.fd = fd;
  snprintf(s_pid_file.path, sizeof s_pid_file.path, "%s", path);
}

void pidfile_remove() {
  if (s_pid_file.fd < 0) return;
  // Removed while still locked: an instance starting now either finds the
  // lock held or makes a new file.
  unlink(s_pid_file.path);
  close(s_pid_file.fd);
  s_pid_file.fd = -1;
}

void show_program_ver() {
  printf("\n%s", kBannerRule);
  printf("\n||         %s        ||", kProgramTitle);
  printf("\n|| ver : %s  ||", kProgramVersion);
  printf("\n%s\n", kBannerRule);
  fflush(stdout);
}

int CreateDir(const char* path) {
  // Paths of up to 262 characters fit with the trailing '/' and terminator.
  char buffer[264];
  size_t length = strlen(path);
  if (length == 0 || length > 262) return -1;
  memcpy(buffer, path, length + 1);
  if (buffer[length - 1] != '/') {
    buffer[length] = '/';
    buffer[length + 1] = '\0';
  }
  for (char* p = buffer + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (!quenlix::fs().status(buffer, quenlix::symlinks::follow) &&
        quenlix::fs().make_directory(buffer, 0755)) {
      LOG_INFO("mkdir   error");
      return -1;
    }
    *p = '/';
  }
  return 0;
}

int get_lan_info(const char* name, lan_info* record) {
  // The interface queries work on any socket of the family; a datagram
  // socket needs no privilege (a packet socket would need CAP_NET_RAW).
  scoped_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    perror("arp socket error");
    return -1;
  }
  in_addr ip = query_address(fd.get(), name, SIOCGIFADDR, "ioctl SIOCGIFADDR error");
  in_addr netmask = query_address(fd.get(), name, SIOCGIFNETMASK, "ioctl SIOCGIFNETMASK error");
  in_addr broadcast = query_address(fd.get(), name, SIOCGIFBRDADDR, "ioctl SIOCGIFBRDADDR error");

  ifreq req{};
  strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd.get(), SIOCGIFHWADDR, &req) < 0) {
    perror("ioctl SIOCGIFHWADDR error");
  } else {
    memcpy(record->mac, req.ifr_hwaddr.sa_data, sizeof record->mac);
  }

  write_dotted(ip, record->ip);
  write_dotted(netmask, record->netmask);
  write_dotted(broadcast, record->broadcast);
  const uint8_t* mac = record->mac;
  snprintf(record->mac_text, sizeof record->mac_text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0],
           mac[1], mac[2], mac[3], mac[4], mac[5]);
  record->dhcp = 1;

  LOG_INFO("%s\n", name);
  LOG_INFO("DHCP : Enable\n");
  LOG_INFO("IP   : %s\n", record->ip);
  LOG_INFO("Mask : %s\n", record->netmask);
  LOG_INFO("BrdIP: %s\n", record->broadcast);
  LOG_INFO("MAC  : %s\n\n", record->mac_text);
  return 0;
}

void derive_serial_no(const uint8_t (&mac)[6], char (&serial_no)[16]) {
  snprintf(serial_no, sizeof serial_no, "20001%02X%02X%02X%02X", mac[2], mac[3], mac[4], mac[5]);
}
