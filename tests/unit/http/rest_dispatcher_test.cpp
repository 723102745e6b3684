// The dispatcher and the pending-request registry, over a real connection,
// with a table of rows of the test's own.
#include "http/rest_dispatcher.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "http/form_vars.h"
#include "http/http_session.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both globals outlive a test, so a test may read them only after it has seen its own request
// reach the function.
std::string g_seen_output;  // what the last function found in its output on entry
std::string g_seen_params;  // the parameters it was given

// The output is copied before it is overwritten, because the buffer holds the client key on entry.
// The text written is the action name that a later answer must carry; it depends on the
// parameters, so a test can tell which of two requests is the parked one.
int park_fn(char* out, std::string_view params) {
  g_seen_output = out;
  g_seen_params = params;
  snprintf(out, kRestBufferSize, "%s", params.find("second") != std::string_view::npos
                                           ? "SecondAction"
                                           : "FirstAction");
  return 0;
}

int refuse_fn(char* out, std::string_view) {
  g_seen_output = out;
  // The text is a fragment, not a JSON value: placed after "data": it closes the data string
  // itself and adds the action member to the envelope.
  snprintf(out, kRestBufferSize, "\"SerialNo content error\",\"action\":\"DeviceReboot\"");
  return -1;
}

int silent_failure_fn(char*, std::string_view) { return -1; }

int echo_string_fn(std::string& out, std::string_view params) {
  g_seen_params = params;
  out = "{\"params\":\"" + std::string(params) + "\"}";
  return 0;
}

// Writes "Size" bytes of output and fails when "Fail" is given.
int sized_fn(std::string& out, std::string_view params) {
  // The empty start value makes an absent Size count as 0, so the output is then empty.
  char size[16] = "";
  mg_get_http_var(params, "Size", size, sizeof size);
  out.assign(std::strtoul(size, nullptr, 10), 'x');
  char fail[4];
  // A result of zero or more means the variable is present, so "Fail=1" gives -1 and leaving it
  // out gives 0. The output is already filled by then, so a failure still carries data.
  return mg_get_http_var(params, "Fail", fail, sizeof fail) >= 0 ? -1 : 0;
}

// Keeps its completion for the test to call.
rest_completion g_completion;
void deferred_fn(std::string_view, rest_completion done) { g_completion = std::move(done); }

// A row gives the path, the function with a fixed buffer, the function with a string, the kind,
// and for the deferred kind its own function. The pointers that do not fit the kind are null.
constexpr rest_row kTable[] = {
    {"/api/v1/sized", nullptr, sized_fn, kRestString},
    {"/api/v1/deferred", nullptr, nullptr, kRestDeferred, deferred_fn},
    {"/api/v1/park", park_fn, nullptr, kRestAsync},
    {"/api/v1/refuse", refuse_fn, nullptr, kRestAsync},
    {"/api/v1/silent", silent_failure_fn, nullptr, kRestFixed},
    {"/api/v1/echo", nullptr, echo_string_fn, kRestString},
};

// Client and daemon share one thread: the session makes progress only while io_ is run, so a test
// sends, then pumps until it sees the effect. Blocking on the client socket instead would stop the
// daemon's side as well.
class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(log_.file("log").c_str(), 0, 0), 1);
    logeger_option(0);
    handlers_.request = [](http::http_session& connection, const http::string_request& request) {
      handle_api_call(connection, request, kTable);
    };
    handlers_.closed = restful_close;

    // Port 0 lets the system pick a free port. The connect can finish before accept is called
    // because the listening socket queues it, which is what makes this work in one thread.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    auto session = std::make_shared<http::http_session>(acceptor.accept(), handlers_);
    // The key is read before the session runs, while it is sure to be open; the tests look up
    // parked requests and log lines by it.
    key_ = session->client_key();
    session->run();
  }

  void TearDown() override {
    boost::system::error_code ignored;
    client_.close(ignored);
    // The session has to see the close and run its closed handler while the log and the registry
    // still exist. The registry is shared by the whole process, so it is cleared for the next
    // test.
    io_.run_for(std::chrono::seconds(1));
    logger_reset_for_test();
    parked_requests().clear();
  }

  void send(const std::string& request) { asio::write(client_, asio::buffer(request)); }

  // Runs the daemon's side until `condition` holds (bounded).
  bool pump_until(const std::function<bool()>& condition) {
    // The limit is only reached when something fails: a condition that comes true ends the wait
    // within one slice of about 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Reads what the daemon wrote until `text` holds `size` bytes.
  std::string receive(std::size_t size) {
    std::string text;
    pump_until([&] {
      char piece[4096];
      // MSG_DONTWAIT keeps the read from blocking the thread that also has to run the daemon. On a
      // timeout the bytes that did arrive are returned, so the caller's comparison shows how far
      // the reply got.
      ssize_t got = recv(client_.native_handle(), piece, sizeof piece, MSG_DONTWAIT);
      if (got > 0) text.append(piece, static_cast<std::size_t>(got));
      return text.size() >= size;
    });
    return text;
  }

  std::string reply_for(const std::string& envelope) {
    char size[16];
    // Chunk sizes are hexadecimal: the 25 bytes of {"success":false,"data":} are announced as
    // "19".
    snprintf(size, sizeof size, "%zx", envelope.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           envelope + "\r\n0\r\n\r\n";
  }

  bool parked() { return parked_requests().contains(key_); }

  // True once the daemon has closed its side of the connection.
  bool closed_by_daemon() {
    char piece;
    // recv returns 0 only after the peer has closed and everything it sent has been read. MSG_PEEK
    // leaves a waiting byte in place for receive.
    return recv(client_.native_handle(), &piece, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }

  std::string log_text() { return read_text(log_.file("log")); }

  scratch_dir log_;
  asio::io_context io_;
  tcp::socket client_{io_};
  http::http_handlers handlers_;
  std::string key_;
};

TEST_F(Dispatcher, AsyncRequestIsParkedUnderItsClientKeyUntilTheClientCloses) {
  send("GET /api/v1/park?SerialNo=first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return parked(); }));
  EXPECT_EQ(g_seen_output, key_) << "an async function finds the client key in its output";

  send("GET /api/v1/park?SerialNo=second HTTP/1.1\r\nHost: x\r\n\r\n");
  // The registry already holds the key from the first request, so parked() cannot show that the
  // second one was handled; its log line can.
  ASSERT_TRUE(pump_until([&] { return log_text().find("SerialNo : second") != std::string::npos; }));
  const std::string insert = "Insert restful_hashmap [key:" + key_ + "]\n";
  // The first and the last position differ if the line was logged twice, so the second request
  // must replace the entry without inserting another.
  EXPECT_EQ(log_text().find(insert), log_text().rfind(insert)) << "one entry per client";

  boost::system::error_code ignored;
  client_.close(ignored);
  ASSERT_TRUE(pump_until([&] { return !parked(); }));
  const std::string log = log_text();
  const std::size_t close_line = log.find("Restful close [key:" + key_ + "]\n");
  ASSERT_NE(close_line, std::string::npos) << log;
  // The search starts at the close line, so this also proves the order: the close is logged first,
  // then the removal.
  EXPECT_NE(log.find("Delete restful_hashmap [key:" + key_ + "]\n", close_line), std::string::npos)
      << log;
}

TEST_F(Dispatcher, AnswerCarriesTheLatestParkedActionAndIsSentOnce) {
  send("GET /api/v1/park?SerialNo=first HTTP/1.1\r\nHost: x\r\n\r\n");
  send("GET /api/v1/park?SerialNo=second HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return log_text().find("SerialNo : second") != std::string::npos; }));

  // The answer is plain text; its quotes must come out escaped inside the JSON string of the
  // envelope.
  EXPECT_TRUE(parked_requests().answer(key_, "rebooted \"now\""));
  const std::string expected =
      reply_for(R"({"success":true,"data":"rebooted \"now\"","action":"SecondAction"})");
  EXPECT_EQ(receive(expected.size()), expected);
  EXPECT_TRUE(pump_until([&] { return closed_by_daemon(); })) << "closed once answered";
  EXPECT_FALSE(parked_requests().answer(key_, "again")) << "one answer per parked request";
  EXPECT_FALSE(parked_requests().answer("127.0.0.1:1", "nobody")) << "no request parked there";
}

// With DeviceAnswerTimeout set, the parked request of a device that stays
// silent gets the failure envelope with its action and is closed; the
// device's answer after that is dropped. A replaced request's deadline is
// the newer one's; a client that leaves first cancels it.
TEST_F(Dispatcher, ParkedRequestWithoutAnswerInTimeGetsDeviceDidNotAnswerAndIsClosed) {
  // The setting is global, so it is in force before the first request is parked and is put back to
  // 0 at the end; otherwise later tests would get deadlines too.
  g_uConfig.device_answer_timeout = 1;
  send("GET /api/v1/park?SerialNo=first HTTP/1.1\r\nHost: x\r\n\r\n");
  send("GET /api/v1/park?SerialNo=second HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(
      pump_until([&] { return log_text().find("SerialNo : second") != std::string::npos; }));
  // Two requests were sent but one waits, since the second took the place of the first under the
  // same key.
  EXPECT_EQ(parked_requests().waiting(), 1u);

  const std::string expected =
      reply_for(R"({"success":false,"data":"device did not answer","action":"SecondAction"})");
  EXPECT_EQ(receive(expected.size()), expected);
  EXPECT_TRUE(pump_until([&] { return closed_by_daemon(); }));
  EXPECT_EQ(parked_requests().waiting(), 0u);
  EXPECT_FALSE(parked_requests().answer(key_, "late"));
  EXPECT_NE(log_text().find("Device answer dropped, no request waits [key:" + key_ + "]\n"),
            std::string::npos);
  g_uConfig.device_answer_timeout = 0;
}

TEST_F(Dispatcher, DeadlineOfARequestWhoseClientLeftDoesNothing) {
  g_uConfig.device_answer_timeout = 1;
  send("GET /api/v1/park?SerialNo=first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return parked(); }));
  boost::system::error_code ignored;
  client_.close(ignored);
  ASSERT_TRUE(pump_until([&] { return !parked(); }));
  // Past the deadline: nothing is sent anywhere and nothing breaks.
  io_.run_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(log_text().find("device did not answer"), std::string::npos);
  g_uConfig.device_answer_timeout = 0;
}

TEST_F(Dispatcher, FailingAsyncRequestIsAnsweredAtOnceAndNotParked) {
  send("GET /api/v1/refuse HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string expected =
      reply_for(R"({"success":false,"data":"SerialNo content error","action":"DeviceReboot"})");
  EXPECT_EQ(receive(expected.size()), expected);
  EXPECT_FALSE(parked());

  boost::system::error_code ignored;
  client_.close(ignored);
  ASSERT_TRUE(pump_until([&] { return log_text().find("Restful close") != std::string::npos; }));
  // The close handler runs for this client too, but finds nothing parked and so logs no removal.
  EXPECT_EQ(log_text().find("Delete restful_hashmap"), std::string::npos);
}

// Short outputs are copied into one reply, long ones sent as they stand:
// the caller receives the same bytes either way.
TEST_F(Dispatcher, StringOutputOfAnySizeIsOneChunkOfItsEnvelope) {
  // The sizes cover empty output, both sides of 64 KiB and a value far above it. With 65535 bytes
  // and success the envelope has 65559 bytes, so the chunk size line reads "10017".
  for (const std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{300000}}) {
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (fail ? " failing" : ""));
      send("GET /api/v1/sized?Size=" + std::to_string(size) + (fail ? "&Fail=1" : "") +
           " HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string expected = reply_for(std::string("{\"success\":") +
                                             (fail ? "false" : "true") + ",\"data\":" +
                                             std::string(size, 'x') + "}");
      // The whole reply is read before the next request goes out on the same connection; left-over
      // bytes would shift every later comparison.
      EXPECT_EQ(receive(expected.size()), expected);
    }
  }
}

TEST_F(Dispatcher, DeferredReplyIsSentWhenItsWorkIsDone) {
  send("GET /api/v1/deferred HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([] { return static_cast<bool>(g_completion); }));
  // The connection serves other requests meanwhile.
  send("GET /api/v1/silent HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string silent = reply_for(R"({"success":false,"data":})");
  EXPECT_EQ(receive(silent.size()), silent);

  // exchange empties the global as it calls the completion. If it stayed set, the next deferred
  // test would take it for its own and stop waiting before its request had arrived.
  std::exchange(g_completion, {})(0, std::string(R"({"message":"done"})"));
  const std::string expected = reply_for(R"({"success":true,"data":{"message":"done"}})");
  EXPECT_EQ(receive(expected.size()), expected);
}

TEST_F(Dispatcher, DeferredReplyForACallerThatHasGoneIsDropped) {
  send("GET /api/v1/deferred HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([] { return static_cast<bool>(g_completion); }));
  boost::system::error_code ignored;
  client_.close(ignored);
  ASSERT_TRUE(pump_until([&] { return log_text().find("Restful close") != std::string::npos; }));
  std::exchange(g_completion, {})(-1, std::string("\"too late\""));  // nobody to send it to
  // There is no reply to look for; running the loop gives work that the completion may have queued
  // a chance to run.
  io_.run_for(std::chrono::milliseconds(10));
}

TEST_F(Dispatcher, SilentFailureLeavesAnEmptyDataValue) {
  send("GET /api/v1/silent HTTP/1.1\r\nHost: x\r\n\r\n");
  // The function wrote nothing, so nothing stands between "data": and the closing brace. The test
  // pins these exact bytes.
  const std::string expected = reply_for(R"({"success":false,"data":})");
  EXPECT_EQ(receive(expected.size()), expected);
}

TEST_F(Dispatcher, PostPassesItsBodyAndNotItsQuery) {
  const std::string body = "SerialNo=abc&Other=1";
  send("POST /api/v1/echo?hidden=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string expected = reply_for(R"({"success":true,"data":{"params":"SerialNo=abc&Other=1"}})");
  EXPECT_EQ(receive(expected.size()), expected);
  const std::string log = log_text();
  // The logged URL ends before the query, and the SerialNo is the one from the body.
  EXPECT_NE(log.find("http Method : POST\nURL ==> /api/v1/echo\nSerialNo : abc\n"),
            std::string::npos)
      << log;
}

TEST_F(Dispatcher, UnknownPathIsRefusedAndTheConnectionClosed) {
  // The path differs from a row of the table only in its capital P, so this also shows that paths
  // are matched by case.
  send("GET /api/v1/Park HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string expected = "HTTP/1.1 500 Failed Restful command\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(receive(expected.size()), expected);
  char byte;
  ASSERT_TRUE(pump_until([&] {
    // The reply has been read in full, so a result of 0 here can only mean the daemon closed the
    // connection.
    return recv(client_.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
  }));
}

}  // namespace
}  // namespace quenlix::test
