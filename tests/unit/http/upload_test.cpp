// Uploads over a real connection: what the session hands an upload
// endpoint's handler and when the handler goes, and the replies of "/upload"
// for a file stored whole and for one that the file system refuses.
#include "http/upload.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "http/http_session.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::http_handlers;
using http::http_session;
using http::request_header;
using http::upload_handler;
using tcp = asio::ip::tcp;

constexpr const char* kFailed = "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";

// One session on a loopback connection; the test is the client.
class loopback {
 public:
  explicit loopback(const http_handlers& handlers)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    std::make_shared<http_session>(acceptor_.accept(), handlers)->run();
  }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  // The client goes away; the session reads to the end of what was sent.
  void close() {
    boost::system::error_code ignored;
    client_.close(ignored);
  }

  // Runs the session until `done` holds; false when it does not within 10 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The next `count` bytes the session sends, fewer when it closes first or
  // 10 s pass.
  std::string receive(std::size_t count) {
    std::string received;
    run_until([&] {
      char piece[4096];
      const ssize_t got = recv(client_.native_handle(), piece,
                               std::min(sizeof piece, count - received.size()), MSG_DONTWAIT);
      if (got > 0) received.append(piece, static_cast<std::size_t>(got));
      return got == 0 || received.size() == count;
    });
    return received;
  }
  // What the session sends up to its close (bounded).
  std::string reply_to_close() { return receive(std::string::npos); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
};

std::string part(const std::string& file_name, const std::string& content) {
  return "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\n\r\n" + content + "\r\n";
}
constexpr const char* kClose = "--XyZb--\r\n";

std::string post(const std::string& target, const std::string& body,
                 const std::string& content_type = "multipart/form-data; boundary=XyZb") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A handler that writes down what it is told, with consecutive data pieces
// joined: "begin:NAME", "data:BYTES", "end", and "gone" when destroyed.
class recording_handler final : public upload_handler {
 public:
  explicit recording_handler(std::vector<std::string>& events) : events_(events) {}
  ~recording_handler() override { events_.push_back("gone"); }

  void part_begin(http_session&, std::string_view file_name) override {
    events_.push_back("begin:" + std::string(file_name));
  }
  void part_data(http_session&, std::string_view data) override {
    if (events_.back().rfind("data:", 0) != 0) events_.push_back("data:");
    events_.back().append(data);
  }
  void part_end(http_session&) override { events_.push_back("end"); }

 private:
  std::vector<std::string>& events_;
};

struct session_case {
  const char* name;
  std::string sent;                 // by the client, which then goes away when `cut`
  bool cut;
  std::vector<std::string> events;  // and "start TARGET" when a handler is made
};

void PrintTo(const session_case& c, std::ostream* out) { *out << c.name; }

class UploadSession : public testing::TestWithParam<session_case> {};

// Each upload request gets a handler of its own, which sees its parts in
// order, has an open part ended when the body stops early, and is gone
// before the next request of the connection starts.
TEST_P(UploadSession, HandsEachRequestItsOwnHandlerUntilTheRequestEnds) {
  std::vector<std::string> events;
  auto endpoint = [&events](http_session&, const request_header& header) {
    events.push_back("start " + std::string(header.target()));
    return std::make_unique<recording_handler>(events);
  };
  http_handlers handlers;
  handlers.upload = endpoint;
  handlers.dbupload = endpoint;
  loopback connection(handlers);
  connection.send(GetParam().sent);
  if (GetParam().cut) connection.close();

  const auto gone = [&] { return std::count(events.begin(), events.end(), "gone"); };
  const auto expected_gone = std::count(GetParam().events.begin(), GetParam().events.end(), "gone");
  ASSERT_TRUE(connection.run_until([&] { return gone() == expected_gone; }))
      << testing::PrintToString(events);
  EXPECT_EQ(events, GetParam().events);
}

// A POST whose body has no boundary cannot be split into parts, nor told
// apart from a next request: it is refused before an endpoint sees it.
TEST(UploadSession, PostWithoutAMultipartBoundaryIsRefused) {
  for (const char* target : {"/upload", "/dbupload?CID=B1"}) {
    std::vector<std::string> events;
    http_handlers handlers;
    handlers.upload = handlers.dbupload = [&events](http_session&, const request_header&) {
      events.push_back("start");
      return std::make_unique<recording_handler>(events);
    };
    loopback connection(handlers);
    connection.send(post(target, "one", "text/plain"));
    EXPECT_EQ(connection.reply_to_close(),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << target;
    EXPECT_TRUE(events.empty()) << testing::PrintToString(events);
  }
}

// `request` up to the first appearance of `end`, `end` not included.
std::string up_to(const std::string& request, const std::string& end) {
  return request.substr(0, request.find(end));
}

const std::string kTwoParts = part("a.txt", "one") + part("b.txt", "two") + kClose;

INSTANTIATE_TEST_SUITE_P(
    Requests, UploadSession,
    testing::Values(
        session_case{"TwoPartsInOneRequest", post("/upload?n=1", kTwoParts), false,
                     {"start /upload?n=1", "begin:a.txt", "data:one", "end", "begin:b.txt",
                      "data:two", "end", "gone"}},
        session_case{"CutOffInAPart", up_to(post("/upload", kTwoParts), "e\r\n"), true,
                     {"start /upload", "begin:a.txt", "data:on", "end", "gone"}},
        session_case{"CutOffBeforeAnyPart", up_to(post("/dbupload?CID=B1", kTwoParts), "--XyZb"),
                     true, {"start /dbupload?CID=B1", "gone"}},
        session_case{"BodyEndsInAPart", post("/upload", part("a.txt", "one")), false,
                     {"start /upload", "begin:a.txt", "data:one\r\n", "end", "gone"}},
        session_case{"NoBodyThenTheNextRequest",
                     "GET /upload HTTP/1.1\r\nHost: x\r\n\r\n" +
                         post("/upload?n=2", part("b.txt", "two") + kClose),
                     false,
                     {"start /upload", "gone", "start /upload?n=2", "begin:b.txt", "data:two",
                      "end", "gone"}},
        session_case{"TwoRequestsOnOneConnection",
                     post("/dbupload?n=1", part("a.txt", "one") + kClose) +
                         post("/upload?n=2", part("b.txt", "two") + kClose),
                     false,
                     {"start /dbupload?n=1", "begin:a.txt", "data:one", "end", "gone",
                      "start /upload?n=2", "begin:b.txt", "data:two", "end", "gone"}}),
    [](const testing::TestParamInfo<session_case>& info) { return info.param.name; });

// "/upload" of one part while the file system fails as `fault` tells it:
// what is answered, and what the stored file holds afterwards.
struct store_case {
  const char* name;
  std::function<void(faulty_file_system&)> fault;
  std::size_t size;     // of the content; a large one arrives in several pieces
  bool fails_at_write;  // so the failure is answered before the part's end
  bool stored;          // answered with the success reply, else with the failure reply
  std::optional<std::size_t> kept;  // bytes of the content the file holds; nullopt: not looked at
};

void PrintTo(const store_case& c, std::ostream* out) { *out << c.name; }

class UploadStore : public testing::TestWithParam<store_case> {};

TEST_P(UploadStore, AnswersForWhatTheFileTook) {
  const store_case& c = GetParam();
  scratch_dir dir;
  fs::create_directories(dir.path() / "web/file");
  working_dir here(dir.path());
  faulty_file_system faults;
  c.fault(faults);
  http_handlers handlers;
  handlers.upload = upload_endpoint();
  loopback connection(handlers);

  std::string content(c.size, 'q');
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  const std::string request = post("/upload", part("kelmo_key.pem", content) + kClose);
  const std::size_t content_end = request.size() - std::string_view("\r\n").size() -
                                  std::string_view(kClose).size();
  std::string reply;
  if (c.fails_at_write) {
    // The rest of the body comes once the failure is answered: the part's
    // end then finds the connection closing and adds nothing.
    connection.send(request.substr(0, content_end));
    reply = connection.receive(std::string_view(kFailed).size());
    EXPECT_EQ(reply, kFailed);
    connection.send(request.substr(content_end));
  } else {
    connection.send(request);
  }
  reply += connection.reply_to_close();

  EXPECT_EQ(reply, c.stored ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: "
                              "close\r\n\r\nWritten " +
                                  std::to_string(c.size) +
                                  " of POST data to a ./web/file/kelmo_key.pem file\n\n"
                            : std::string(kFailed));
  EXPECT_EQ(faults.calls(fs_op::open_for_write, "./web/file/kelmo_key.pem"), 1);
  if (c.stored) {
    // What was answered as written is on the device, file and name.
    EXPECT_EQ(faults.calls(fs_op::sync, "./web/file/kelmo_key.pem"), 1);
    EXPECT_EQ(faults.calls(fs_op::sync_directory, "./web/file/"), 1);
  }
  if (c.kept) {
    EXPECT_EQ(read_text(dir.path() / "web/file/kelmo_key.pem"), content.substr(0, *c.kept));
  }
}

constexpr std::size_t kLarge = 100 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadStore,
    testing::Values(
        store_case{"StoresEveryPiece", [](faulty_file_system&) {}, kLarge, false, true, kLarge},
        store_case{"StoresAnEmptyFile", [](faulty_file_system&) {}, 0, false, true, 0},
        // A small file is buffered whole: a full disk shows only at its close.
        store_case{"FullDiskAtTheClose",
                   [](faulty_file_system& f) {
                     f.fail(fs_op::close, "kelmo_key.pem", std::errc::no_space_on_device);
                   },
                   4, false, false, std::nullopt},
        // The file is closed at the failed write, keeping what fitted.
        store_case{"FullDiskAtAWrite",
                   [](faulty_file_system& f) { f.fill_disk_after(1000, "kelmo_key.pem"); },
                   32 * 1024, true, false, 1000},
        store_case{"FileCannotBeOpened",
                   [](faulty_file_system& f) {
                     f.fail(fs_op::open_for_write, "kelmo_key.pem", std::errc::permission_denied);
                   },
                   4, false, false, std::nullopt}),
    [](const testing::TestParamInfo<store_case>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlix::test
