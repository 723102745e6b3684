// A reply whose body is bytes of a regular file on disk, sent by the kernel
// with sendfile(2) rather than read into the daemon and written out again.
// The static file service describes it; the session that queues it opens the
// file only when the reply's turn comes, so queued replies hold no
// descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quenlix::http {

// What tells one version of a file from another: the reply's head (its
// length, ETag and Last-Modified) describes this version only.
struct file_version {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec mtime{};  // last modification
};

// The version of the file open on `fd`; false when it cannot be read.
bool version_of(int fd, file_version& version);

class file_reply {
 public:
  // `head` is the status line and header fields through the empty line; the
  // body is `length` bytes of `path` from `offset` on, as the file was when
  // it had `version`.
  file_reply(std::string head, std::string path, file_version version, std::uint64_t offset,
             std::uint64_t length);
  ~file_reply();
  file_reply(file_reply&& other) noexcept;
  file_reply& operator=(file_reply&& other) noexcept;
  file_reply(const file_reply&) = delete;
  file_reply& operator=(const file_reply&) = delete;

  const std::string& head() const { return head_; }
  const std::string& path() const { return path_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

  // Sends the reply on `socket`, which must stay open (or be closed, which
  // ends the send with an error) until `done` is called, and calls `done`
  // once, never from within this call: with no error when every byte went
  // out; with an error when the peer is gone, or when the file cannot be
  // opened or is no longer the version the head describes (then nothing
  // true can follow on the connection, whose caller closes it). The file is
  // opened here, at the reply's turn. This object must live, and stay where
  // it is, until `done`. SIGPIPE must be ignored (the daemon ignores it):
  // sendfile(2) has no MSG_NOSIGNAL.
  // `progress` runs (on the socket's executor) each time bytes went out.
  void async_send(boost::asio::ip::tcp::socket& socket, std::function<void()> progress,
                  std::function<void(boost::system::error_code)> done);

 private:
  // The send's completion travels with each step, so that a step dropped
  // with its io_context releases it.
  using handler = std::function<void(boost::system::error_code)>;
  void send_some(boost::asio::ip::tcp::socket& socket, handler done, bool first);
  void complete(boost::asio::ip::tcp::socket& socket, handler done,
                boost::system::error_code error, bool first);
  void close_file();

  std::string head_;
  std::string path_;
  file_version version_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;

  // The send in progress.
  int fd_ = -1;                   // the open file; -1 before the send and after it
  std::size_t head_sent_ = 0;     // bytes of head_ written
  std::uint64_t body_sent_ = 0;   // bytes of the body written
  std::function<void()> progress_;  // told of each step
};

}  // namespace quenlix::http
