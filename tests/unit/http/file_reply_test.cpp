// A file reply sent over a real loopback connection: its head and its range
// of the file arrive whole, and a file that is no longer the version its
// head describes sends nothing and reports an error.
#include "http/file_reply.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

namespace asio = boost::asio;
using quenlix::http::file_reply;
using quenlix::http::file_version;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;
using tcp = asio::ip::tcp;

class FileReply : public testing::Test {
 protected:
  FileReply()
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io_) {
    // The daemon ignores SIGPIPE; so must a test whose peer may close first.
    std::signal(SIGPIPE, SIG_IGN);
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
  }

  // The version of `path` as it is now.
  static file_version version(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    file_version v;
    EXPECT_TRUE(fd >= 0 && quenlix::http::version_of(fd, v)) << path;
    if (fd >= 0) ::close(fd);
    return v;
  }

  // Sends `reply` and reads what arrives until it is done and the server
  // side is closed; the error it ended with is in `result`.
  std::string send(file_reply& reply, std::optional<boost::system::error_code>& result) {
    reply.async_send(server_, {}, [&](boost::system::error_code error) {
      result = error;
      boost::system::error_code ignored;
      server_.close(ignored);
    });
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      io_.restart();
      io_.poll();
      char piece[65536];
      const ssize_t got = recv(client_.native_handle(), piece, sizeof piece, MSG_DONTWAIT);
      if (got > 0) {
        received.append(piece, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_TRUE(result.has_value()) << "the send never completed";
    return received;
  }

  scratch_dir dir_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  tcp::socket server_{io_};
};

std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(FileReply, SendsTheHeadThenItsRangeOfTheFile) {
  // Larger than one turn's share, so the send is taken up again.
  const std::string content = random_bytes(9 * 1024 * 1024 + 3);
  const std::string path = (dir_.path() / "big.bin").string();
  write_text(path, content);
  struct range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  for (const range r : {range{0, content.size()}, range{1234567, content.size() - 1234567},
                        range{10, 1}}) {
    SCOPED_TRACE(r.offset);
    // A fresh connection for each reply.
    client_ = tcp::socket(io_);
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
    file_reply reply("HEAD\r\n\r\n", path, version(path), r.offset, r.length);
    std::optional<boost::system::error_code> result;
    const std::string received = send(reply, result);
    EXPECT_EQ(result.value_or(asio::error::timed_out), boost::system::error_code());
    EXPECT_EQ(received.size(), 8 + r.length);
    EXPECT_TRUE(received == "HEAD\r\n\r\n" + content.substr(r.offset, r.length));
  }
}

// The head was made from one version; a file replaced, grown, cut or gone
// since then would make it lie, so nothing at all is sent.
TEST_F(FileReply, SendsNothingForAFileThatIsNoLongerTheVersionDescribed) {
  const std::string path = (dir_.path() / "f.bin").string();
  const std::function<void()> changes[] = {
      [&] { write_text(path, "0123456789 and more"); },
      [&] { write_text(path, "01234"); },
      [&] {
        write_text(path + ".new", "0123456789");
        std::rename((path + ".new").c_str(), path.c_str());
      },
      [&] { std::remove(path.c_str()); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    write_text(path, "0123456789");
    file_reply reply("HEAD\r\n\r\n", path, version(path), 0, 10);
    changes[i]();
    client_ = tcp::socket(io_);
    client_.connect(acceptor_.local_endpoint());
    server_ = acceptor_.accept();
    std::optional<boost::system::error_code> result;
    EXPECT_EQ(send(reply, result), "");
    EXPECT_TRUE(result && *result);
  }
}

TEST_F(FileReply, ReportsAPeerThatWentAway) {
  const std::string content = random_bytes(16 * 1024 * 1024);
  const std::string path = (dir_.path() / "big.bin").string();
  write_text(path, content);
  file_reply reply("HEAD\r\n\r\n", path, version(path), 0, content.size());
  std::optional<boost::system::error_code> result;
  reply.async_send(server_, {}, [&](boost::system::error_code error) { result = error; });
  boost::system::error_code ignored;
  client_.close(ignored);  // before reading anything
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

}  // namespace
