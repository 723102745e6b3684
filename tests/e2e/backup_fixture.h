// What the backup store's end-to-end tests share: archives made with the zip
// program as devices make them, multipart uploads to "/dbupload", and a
// snapshot of the daemon's working directory to show what an upload wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_harness.h"

namespace quenlix::test {

inline constexpr std::string_view kUploadFailed =
    "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";

// The reply to an upload the daemon received whole.
inline std::string upload_written(std::size_t size, const std::string& stored_path) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nWritten " +
         std::to_string(size) + " of POST data to a " + stored_path + " file\n\n";
}

inline constexpr std::string_view kBoundary = "----quenlixDbBackup9f3c";

// The multipart body of one file field, as a device sends its archive.
inline std::string upload_body(std::string_view file_name, std::string_view content) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(file_name) +
         "\"\r\nContent-Type: application/zip\r\n\r\n" + std::string(content) + "\r\n--" +
         std::string(kBoundary) + "--\r\n";
}

// The request head for a body of `body_size` bytes posted to `target`.
inline std::string upload_head(std::string_view target, std::size_t body_size) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// An archive made by the zip program, entries in the order given. Each
// entry's name may differ from any file a shell could make: the archive is
// made with a placeholder of the same length, and the names are written over
// it afterwards (names are stored in clear, outside the encrypted data).
class zip_maker {
 public:
  // Adds a file entry `name` holding `content`.
  zip_maker& file(const std::string& name, const std::string& content) {
    entries_.emplace_back(name, content);
    return *this;
  }

  // The archive's bytes, encrypted with `password` (none when empty), or
  // empty when the zip program failed.
  std::string make(const std::string& password) const {
    const std::filesystem::path& dir = source_.path();
    std::filesystem::remove_all(dir / "tree");
    std::filesystem::remove(dir / "out.zip");
    std::vector<std::pair<std::string, std::string>> renames;  // placeholder, real name
    std::string names;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string& name = entries_[i].first;
      std::string stored = name;
      if (needs_placeholder(name)) {
        // Letters only, unique per entry, as long as the real name.
        stored = std::string(name.size(), 'Q');
        stored.replace(0, 3, "Q" + std::string(1, static_cast<char>('a' + i)) + "Q");
        renames.emplace_back(stored, name);
      }
      const std::filesystem::path path = dir / "tree" / stored;
      std::filesystem::create_directories(path.parent_path());
      write_text(path, entries_[i].second);
      names += " '" + stored + "'";
    }
    const std::string command = "cd '" + (dir / "tree").string() + "' && zip -q -D" +
                                (password.empty() ? "" : " -P '" + password + "'") + " ../out.zip" +
                                names;
    if (run_command({"sh", "-c", command}) != 0) return {};
    std::string archive = read_text(dir / "out.zip");
    for (const auto& [placeholder, name] : renames) {
      for (std::size_t at = archive.find(placeholder); at != std::string::npos;
           at = archive.find(placeholder, at + name.size())) {
        archive.replace(at, name.size(), name);
      }
    }
    return archive;
  }

 private:
  static bool needs_placeholder(const std::string& name) {
    return name.find("..") != std::string::npos || name.find('\\') != std::string::npos ||
           name.starts_with('/');
  }

  std::vector<std::pair<std::string, std::string>> entries_;  // name, content
  scratch_dir source_;                                        // the zip program's input
};

// Every regular file under `root` with its content, by path relative to
// `root`; what lies under `skip` (relative) is left out.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root,
                                                  const std::string& skip = {}) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    if (!skip.empty() && (relative == skip || relative.starts_with(skip + "/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[relative] = read_text(it->path());
  }
  return files;
}

// A TCP client bound to a local port of its choosing, so that a second
// connection can come from the same address and port (the daemon's key for
// both is the same). Closes with a reset: no TIME_WAIT holds the port.
class fixed_port_client {
 public:
  // Connects to 127.0.0.1:8090 from 127.0.0.1:`local_port`.
  explicit fixed_port_client(uint16_t local_port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval patience{static_cast<time_t>(kPatience.count() / 1000), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in daemon = local;
    daemon.sin_port = htons(8090);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~fixed_port_client() {
    if (fd_ >= 0) close(fd_);
  }
  fixed_port_client(const fixed_port_client&) = delete;
  fixed_port_client& operator=(const fixed_port_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // The next `count` bytes, fewer when the daemon closes or the patience
  // time runs out first.
  std::string receive(std::size_t count) {
    std::string received;
    char piece[4096];
    while (received.size() < count) {
      const ssize_t got = recv(fd_, piece, std::min(sizeof piece, count - received.size()), 0);
      if (got <= 0) break;
      received.append(piece, static_cast<std::size_t>(got));
    }
    return received;
  }
  // Everything up to the daemon's close (or the end of the patience time).
  std::string receive_to_close() { return receive(std::string::npos); }

 private:
  int fd_ = -1;  // the connected socket, or -1
};

}  // namespace quenlix::test
