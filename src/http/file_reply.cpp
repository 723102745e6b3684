#include "http/file_reply.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

namespace quenlix::http {

namespace {

using boost::system::error_code;

// At most this much is sent in one turn of the main thread; a peer that
// reads as fast as the kernel sends must not hold up every other connection.
constexpr std::uint64_t kTurn = 4 * 1024 * 1024;

error_code system_error(int number) { return error_code(number, boost::system::system_category()); }

bool same_version(const file_version& a, const file_version& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace

bool version_of(int fd, file_version& version) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  version.device = info.st_dev;
  version.inode = info.st_ino;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.mtime = info.st_mtim;
  return true;
}

file_reply::file_reply(std::string head, std::string path, file_version version,
                       std::uint64_t offset, std::uint64_t length)
    : head_(std::move(head)),
      path_(std::move(path)),
      version_(version),
      offset_(offset),
      length_(length) {}

file_reply::~file_reply() { close_file(); }

file_reply::file_reply(file_reply&& other) noexcept
    : head_(std::move(other.head_)),
      path_(std::move(other.path_)),
      version_(other.version_),
      offset_(other.offset_),
      length_(other.length_),
      fd_(std::exchange(other.fd_, -1)),
      head_sent_(other.head_sent_),
      body_sent_(other.body_sent_),
      progress_(std::move(other.progress_)) {}

file_reply& file_reply::operator=(file_reply&& other) noexcept {
  if (this != &other) {
    close_file();
    head_ = std::move(other.head_);
    path_ = std::move(other.path_);
    version_ = other.version_;
    offset_ = other.offset_;
    length_ = other.length_;
    fd_ = std::exchange(other.fd_, -1);
    head_sent_ = other.head_sent_;
    body_sent_ = other.body_sent_;
    progress_ = std::move(other.progress_);
  }
  return *this;
}

void file_reply::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void file_reply::async_send(boost::asio::ip::tcp::socket& socket, std::function<void()> progress,
                            std::function<void(error_code)> done) {
  progress_ = std::move(progress);
  head_sent_ = 0;
  body_sent_ = 0;
  if (length_ > 0) {
    // O_NONBLOCK: should the name have become a FIFO since it was looked at,
    // the open must not wait for a writer. Regular files ignore the flag.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
      complete(socket, std::move(done), system_error(errno), true);
      return;
    }
    file_version now;
    if (!version_of(fd_, now) || !same_version(now, version_)) {
      // Changed since the head was made: its length or validators would lie.
      complete(socket, std::move(done), system_error(ESTALE), true);
      return;
    }
  }
  // sendfile(2) and send(2) on the descriptor must not block the main thread.
  error_code error;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, error);
  // The body's last segment must not wait for the peer's acknowledgement of
  // the ones before (Nagle's algorithm); the head still leaves with the
  // body's first bytes (MSG_MORE).
  if (!error) socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (error) {
    complete(socket, std::move(done), error, true);
    return;
  }
  send_some(socket, std::move(done), true);
}

// Sends until the socket's buffer is full (then waits until it has room),
// the turn's share is sent (then lets the other connections run first), the
// reply is whole, or something fails.
void file_reply::send_some(boost::asio::ip::tcp::socket& socket, handler done, bool first) {
  const int out = socket.native_handle();
  std::uint64_t this_turn = 0;
  while (head_sent_ < head_.size() || body_sent_ < length_) {
    if (this_turn >= kTurn) {
      boost::asio::post(socket.get_executor(), [this, &socket, done = std::move(done)]() mutable {
        send_some(socket, std::move(done), false);
      });
      return;
    }
    ssize_t sent;
    if (head_sent_ < head_.size()) {
      // MSG_MORE: the head leaves in one segment with the body's first bytes.
      const int more = length_ > 0 ? MSG_MORE : 0;
      sent = ::send(out, head_.data() + head_sent_, head_.size() - head_sent_,
                    MSG_NOSIGNAL | more);
    } else {
      off_t at = static_cast<off_t>(offset_ + body_sent_);
      const std::uint64_t want = std::min(length_ - body_sent_, kTurn - this_turn);
      sent = ::sendfile(out, fd_, &at, static_cast<std::size_t>(want));
      if (sent == 0) {
        // The file ended early: it was cut short while being sent.
        complete(socket, std::move(done), system_error(ESTALE), first);
        return;
      }
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                          [this, &socket, done = std::move(done)](error_code error) mutable {
                            if (error) {
                              complete(socket, std::move(done), error, false);
                            } else {
                              send_some(socket, std::move(done), false);
                            }
                          });
        return;
      }
      complete(socket, std::move(done), system_error(errno), first);
      return;
    }
    const auto count = static_cast<std::uint64_t>(sent);
    if (head_sent_ < head_.size()) {
      head_sent_ += static_cast<std::size_t>(count);
    } else {
      body_sent_ += count;
    }
    this_turn += count;
    if (progress_) progress_();
  }
  complete(socket, std::move(done), {}, first);
}

// Ends the send; from within async_send the handler is posted, so that it
// never runs inside its own initiation.
void file_reply::complete(boost::asio::ip::tcp::socket& socket, handler done, error_code error,
                          bool first) {
  close_file();
  if (first) {
    boost::asio::post(socket.get_executor(),
                      [done = std::move(done), error] { done(error); });
  } else {
    done(error);
  }
}

}  // namespace quenlix::http
