/*
 * Speaks HTTP over a blocking loopback socket and cuts the byte stream into replies. fill()
 * appends what arrives to buffer_, and read_reply() removes exactly one reply from its front, so
 * bytes of a following reply wait there for the next call. closed_by_peer() and quiet_for() look
 * at buffer_ before the socket, because bytes already received count as something the daemon sent.
 * Socket timeouts keep a silent daemon from hanging a test.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "daemon_harness.h"

namespace quenlix::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, hence the casts for bytes above 127.
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The first matching line wins. A missing header and one with an empty value both give an empty
// string.
std::string http_reply::header(std::string_view name) const {
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    std::string_view line(headers.data() + start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    // May step past the end after a last line without CR LF; the loop condition then ends the
    // search.
    start = end + 2;
  }
  return {};
}

http_connection::http_connection(unsigned short port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // With these timeouts a stalled recv() or send() fails after kPatience, taken in whole seconds.
  timeval patience{};
  patience.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed by hand.
    close(fd_);
    throw std::runtime_error(std::string("connect: ") + strerror(errno));
  }
}

http_connection::~http_connection() {
  if (fd_ >= 0) close(fd_);
}

void http_connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a broken connection into an error instead of a SIGPIPE that would kill the test
    // program.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error(std::string("send: ") + strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string http_connection::client_key() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

void http_connection::shutdown_send() { shutdown(fd_, SHUT_WR); }

// One successful recv() per call, so callers loop until they have enough. Close, timeout and error
// all give false.
bool http_connection::fill() {
  char piece[16384];
  for (;;) {
    ssize_t got = recv(fd_, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(piece, static_cast<std::size_t>(got));
    return true;
  }
}

std::optional<http_reply> http_connection::read_reply() {
  std::size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  http_reply reply;
  const std::size_t status_end = buffer_.find("\r\n");
  reply.status_line = buffer_.substr(0, status_end);
  // The count runs to header_end + 2 to keep the last header's CR LF. With no header lines
  // status_end equals header_end and the count is 0.
  reply.headers = buffer_.substr(status_end + 2, header_end + 2 - (status_end + 2));
  std::size_t pos = header_end + 4;

  // Chunked coding goes before Content-Length, then come the replies without a body, then reading
  // to the close. In "HTTP/1.1 204 No Content" the status code starts at index 9.
  const std::string length = reply.header("Content-Length");
  if (iequals(reply.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n", pos)) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // The size is hexadecimal: "1a" means 26 bytes of data, so 28 must arrive, counting the CR
      // LF after them.
      const std::size_t size = std::stoul(buffer_.substr(pos, line_end - pos), nullptr, 16);
      const std::size_t data = line_end + 2;
      while (buffer_.size() < data + size + 2) {
        if (!fill()) return std::nullopt;
      }
      reply.body.append(buffer_, data, size);
      pos = data + size + 2;
      // Tested after pos has moved, so that the CR LF closing the zero chunk belongs to this reply
      // and not to the next.
      if (size == 0) break;
    }
  } else if (!length.empty()) {
    const std::size_t size = std::stoul(length);
    while (buffer_.size() < pos + size) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(pos, size);
    pos += size;
  } else if (reply.status_line.size() > 9 &&
             (reply.status_line[9] == '1' || reply.status_line.substr(9, 3) == "204" ||
              reply.status_line.substr(9, 3) == "304")) {
    // Interim, switching and empty replies have no body.
  } else {
    // With no length given, the body is all that comes until fill() fails; a timeout ends it just
    // as a close does.
    while (fill()) {
    }
    reply.body = buffer_.substr(pos);
    pos = buffer_.size();
  }
  reply.raw = buffer_.substr(0, pos);
  // Bytes leave the buffer only here, so a nullopt return keeps the partial reply in it.
  buffer_.erase(0, pos);
  return reply;
}

bool http_connection::closed_by_peer() {
  if (!buffer_.empty()) return false;
  char byte;
  for (;;) {
    ssize_t got = recv(fd_, &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return true;
    // A reset counts as closed too. A timeout does not, and an unexpected byte is put back for
    // read_reply().
    if (got < 0 && errno == ECONNRESET) return true;
    if (got > 0) buffer_.push_back(byte);
    return false;
  }
}

bool http_connection::quiet_for(std::chrono::milliseconds span) {
  if (!buffer_.empty()) return false;
  pollfd watched{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + span;
  for (;;) {
    // Worked out anew on each round, so that signals cannot stretch the span. Less than a
    // millisecond left rounds down to 0 and counts as over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;  // anything readable (bytes or the close) breaks the quiet
  }
}

std::optional<http_reply> http_exchange(std::string_view request) {
  http_connection connection;
  connection.send(request);
  return connection.read_reply();
}

std::optional<http_reply> http_get(std::string_view target) {
  return http_exchange("GET " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace quenlix::test
