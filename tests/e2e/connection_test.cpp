// The connection layer under clients that would exhaust it: each hostile
// client runs while a normal one must still be served. The daemon's [Http]
// limits are a few seconds here, so every wait for a deadline is short; the
// tests wait for what the daemon does (a hang-up, a log line), never for a
// time of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client.h"
#include "cipher/cipher.h"
#include "console_page.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLimits =
    "[mqtt]\nMqttServer=127.0.0.1:1883\n"
    "[Http]\nHeaderTimeout=2\nBodyTimeout=2\nKeepAliveTimeout=2\nWebSocketQueueMiB=1\n";
constexpr const char* kSilentDevice = "2000155669999";  // no device answers for it
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A TCP client of the daemon's port that does only what the test says.
class raw_client {
 public:
  // `receive_buffer` (bytes) is set before connecting, so the window the
  // daemon sees stays that small; 0 keeps the system's.
  explicit raw_client(int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8090);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~raw_client() { ::close(fd_); }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  // "127.0.0.1:<our port>", the daemon's key for this connection.
  std::string key() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }

  // Sends as much of `bytes` as the connection takes now; how much it took.
  std::size_t send_what_fits(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads exactly `count` bytes; nullopt when the connection ends first or
  // nothing comes for the patience time.
  std::optional<std::string> read_exactly(std::size_t count) {
    std::string bytes;
    while (bytes.size() < count) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(kPatience.count())) != 1) return std::nullopt;
      char piece[65536];
      const ssize_t n = ::recv(fd_, piece, std::min(sizeof piece, count - bytes.size()), 0);
      if (n <= 0) return std::nullopt;
      bytes.append(piece, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  // Reads up to and with `end`.
  std::optional<std::string> read_through(std::string_view end) {
    std::string bytes;
    while (bytes.size() < end.size() || bytes.compare(bytes.size() - end.size(), end.size(), end)) {
      const auto next = read_exactly(1);
      if (!next) return std::nullopt;
      bytes += *next;
    }
    return bytes;
  }

  // Waits, without reading anything, until the daemon has closed the
  // connection (its FIN or reset arrived); `between` runs at each turn of
  // at most 200 ms the wait takes, for a client that keeps sending.
  bool wait_hangup(const std::function<void()>& between = {}) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd wait{fd_, POLLRDHUP, 0};
      if (::poll(&wait, 1, 200) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        return true;
      }
      if (between) between();
    }
    return false;
  }

 private:
  int fd_;
};

int descriptors_of(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

long resident_kib_of(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A licence file of `devices` devices.
std::string licence_file(int devices) {
  std::string text;
  for (int n = 1; n <= devices; ++n) {
    const std::string digits = std::to_string(n);
    text += "[2000" + std::string(9 - digits.size(), '0') + digits + "]\n";
    text += "00:11:22:33:44:55=UIDLIMITS" + std::string(10 - digits.size(), '0') + digits + "\n";
  }
  return text;
}

// One frame a client sends: text, final, masked as a client must.
std::string client_frame(std::string_view text) {
  std::string frame = "\x81";
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xFF);
  }
  const std::array<char, 4> mask = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask.data(), mask.size());
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// Opens a WebSocket on `target` and reads the handshake's answer.
bool handshake(raw_client& client, const std::string& target) {
  client.send_all("GET " + target +
                  " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                  kKey + "\r\n\r\n");
  const auto answer = client.read_through("\r\n\r\n");
  return answer && answer->starts_with("HTTP/1.1 101");
}

// One frame the daemon sent, as it came on the wire.
struct server_frame {
  bool final = false;
  int opcode = -1;
  std::string payload;
};

std::optional<server_frame> read_frame(raw_client& client) {
  const auto head = client.read_exactly(2);
  if (!head) return std::nullopt;
  server_frame frame;
  frame.final = ((*head)[0] & 0x80) != 0;
  frame.opcode = (*head)[0] & 0x0F;
  std::uint64_t length = (*head)[1] & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extended > 0) {
    const auto bytes = client.read_exactly(extended);
    if (!bytes) return std::nullopt;
    length = 0;
    for (const char c : *bytes) length = length << 8 | static_cast<unsigned char>(c);
  }
  const auto payload = client.read_exactly(length);
  if (!payload) return std::nullopt;
  frame.payload = *payload;
  return frame;
}

class Connections : public testing::Test {
 protected:
  void start() {
    harness_options options;
    options.quenlix_ini = kLimits;
    harness_ = std::make_unique<daemon_harness>(std::move(options));
    ASSERT_TRUE(harness_->start());
  }

  // A request of an ordinary client, answered in full.
  bool normal_client_served() {
    const auto reply = http_get("/api/v1/getAllPemChecksum");
    return reply && reply->status_line == "HTTP/1.1 200 OK" &&
           reply->body.find("\"success\":true") != std::string::npos;
  }

  void import(int devices) {
    write_text(harness_->workdir() / "fleet.ini", licence_file(devices));
    const auto reply = http_get("/api/v1/batchUpdatelicense?FileName=fleet.ini");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("\"success\":true"), std::string::npos) << reply->body;
  }

  std::unique_ptr<daemon_harness> harness_;
};

// Thousands of pipelined downloads from a client that reads nothing: the
// daemon reads the next request only once a reply is out, so it holds one
// reply and one open file, and closes the client when its reply stops
// moving for the body time.
TEST_F(Connections, APipeliningClientThatNeverReadsHoldsOneReplyAndIsClosed) {
  start();
  write_text(harness_->workdir() / "web" / "big.bin", std::string(256 * 1024, 'b'));
  const pid_t pid = harness_->daemon().pid();
  ASSERT_TRUE(normal_client_served());
  const int descriptors_before = descriptors_of(pid);
  const long resident_before = resident_kib_of(pid);

  raw_client hostile(4096);
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::size_t sent = hostile.send_what_fits(requests);
  ASSERT_TRUE(normal_client_served()) << "served while the hostile client holds its reply";

  // The ordinary client's connection may still be closing.
  EXPECT_TRUE(wait_until([&] { return descriptors_of(pid) <= descriptors_before + 2; }))
      << "the connection and one file";
  const int descriptors_during = descriptors_of(pid);
  const long resident_during = resident_kib_of(pid);
  std::cout << "pipelined " << sent << " bytes of requests; descriptors " << descriptors_before
            << " -> " << descriptors_during << "; resident " << resident_before << " -> "
            << resident_during << " KiB\n";
  EXPECT_LT(resident_during - resident_before, 16 * 1024);

  EXPECT_TRUE(hostile.wait_hangup()) << "closed once its reply stopped moving";
  EXPECT_TRUE(wait_until([&] { return descriptors_of(pid) <= descriptors_before; }));
  EXPECT_TRUE(normal_client_served());
}

// A console client that sends requests for the fleet's list and reads none
// of the answers is closed when what it left unread passes the limit; the
// other pages go on.
TEST_F(Connections, AWebSocketClientThatNeverReadsIsClosedAtItsLimit) {
  start();
  import(20000);  // a list of about 1.2 MB, more than the 1 MiB limit
  console_page other("/openbox");
  EXPECT_EQ(other.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");

  raw_client hostile(4096);
  ASSERT_TRUE(handshake(hostile, "/getuidlist"));
  const std::string key = hostile.key();
  const std::string ask = client_frame(
      R"({"action":"switchuid","data":{"id1":"S1,M1,U1","id2":"S2,M2,U2"}})");
  for (int i = 0; i < 8; ++i) hostile.send_all(ask);
  EXPECT_TRUE(harness_->wait_for_stdout("Websocket client [key:" + key + "] closed: "))
      << harness_->daemon_stdout().substr(0, 4000);
  EXPECT_TRUE(hostile.wait_hangup());
  EXPECT_TRUE(harness_->wait_for_stdout("Websocket close [key:" + key + "]\n"));

  other.send(R"({"action":"stoplinkdevice"})");
  EXPECT_EQ(other.frame(), R"({"ProcessStep":"255","Token":" ","SerialNo":""})");
  EXPECT_TRUE(normal_client_served());
}

// A client that sends nothing, one that sends its head a byte at a time,
// and one that stays after its reply are all closed at their deadlines.
TEST_F(Connections, SilentSlowAndIdleClientsAreClosedAtTheirDeadlines) {
  start();
  raw_client silent;
  raw_client slow;
  slow.send_all("GET /api/v1/getAllPemChecksum HTTP/1.1\r\n");
  raw_client idle;
  idle.send_all("GET /api/v1/getAllPemChecksum HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_through("\r\n0\r\n\r\n")) << "the idle client's one reply";

  EXPECT_TRUE(normal_client_served());
  bool slow_refused = false;
  EXPECT_TRUE(slow.wait_hangup([&] { slow_refused = slow_refused || !slow.send_all("X"); }))
      << "a head that never completes";
  EXPECT_TRUE(silent.wait_hangup());
  EXPECT_TRUE(idle.wait_hangup());
  EXPECT_TRUE(normal_client_served());
}

// Malformed requests get their status and the connection closes.
TEST_F(Connections, MalformedRequestsGetTheirStatus) {
  start();
  const std::string upgrade_head =
      "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  struct malformed {
    const char* what;
    std::string request;
    const char* status_line;
  };
  const malformed cases[] = {
      {"a head over 8 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"an unknown coding",
       "POST /api/v1/getAllPemChecksum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a list of codings",
       "POST /api/v1/getAllPemChecksum HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an upgrade off the console's routes",
       "GET /api/v1/x " + upgrade_head + "Sec-WebSocket-Key: " + kKey + "\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"an upgrade without a key", "GET /getuidlist " + upgrade_head + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an upgrade with a key of the wrong form",
       "GET /getuidlist " + upgrade_head + "Sec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an upload without a boundary",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: "
       "3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"a backup upload without a boundary",
       "POST /dbupload?CID=A1&SerialNo=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const malformed& c : cases) {
    http_connection connection;
    connection.send(c.request);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status_line, c.status_line) << c.what;
    EXPECT_TRUE(connection.closed_by_peer()) << c.what;
  }
  EXPECT_TRUE(normal_client_served());
}

// A request parked for its device is no idle connection: it outlives the
// deadlines that close others and still gets its device's answer.
TEST(ParkedConnection, OutlivesTheIdleDeadlineAndIsAnswered) {
  harness_options options;
  options.quenlix_ini = kLimits;
  linked_daemon link(std::move(options));
  ASSERT_TRUE(link.start({"--serial", "2000155667788"}));
  ini_init("/nonexistent/quenlix.ini");  // the deployment's default cipher settings
  http_connection parked;
  const std::string key = parked.client_key();
  parked.send("GET /api/v1/DeviceReboot?SerialNo=" + url_encode(TeaEncrypt(kSilentDevice).value()) +
              " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(link.harness().wait_for_stdout("Insert restful_hashmap [key:" + key + "]\n"));

  // Once a connection opened after the park has been closed for idling, the
  // parked one has waited past every deadline too.
  raw_client idle;
  idle.send_all("GET /api/v1/getAllPemChecksum HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_through("\r\n0\r\n\r\n"));
  ASSERT_TRUE(idle.wait_hangup());

  broker_client device({kSilentDevice});
  ASSERT_TRUE(device.wait_subscribed());
  ASSERT_TRUE(device.publish(kDaemonSerial, R"({"action":"showoutput","data":{"text":"Reboot OK",)"
                                            R"("TimeStamp":")" +
                                                key + R"(","restful":"1"}})"));
  const auto reply = parked.read_reply();
  ASSERT_TRUE(reply) << "the parked request is still there";
  EXPECT_EQ(reply->body, R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})");
}

// Long messages go out as one frame each, and what a device sends that is
// not UTF-8 reaches the page as U+FFFD.
TEST(ConsoleFrames, LongTextsAreOneFrameAndDeviceBytesAreUtf8) {
  harness_options options;
  options.quenlix_ini = kLimits;
  linked_daemon link(std::move(options));
  ASSERT_TRUE(link.start({"--serial", "2000155667788"}));
  write_text(link.harness().workdir() / "fleet.ini", licence_file(2000));
  const auto imported = http_get("/api/v1/batchUpdatelicense?FileName=fleet.ini");
  ASSERT_TRUE(imported && imported->body.find("\"success\":true") != std::string::npos);

  raw_client page;
  ASSERT_TRUE(handshake(page, "/getuidlist"));
  const auto greeting = read_frame(page);
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(greeting->final);
  EXPECT_EQ(greeting->opcode, 1);
  EXPECT_GT(greeting->payload.size(), 100U * 1024);
  EXPECT_TRUE(greeting->payload.starts_with(R"({"action":"uidlist","data":[[)"));
  EXPECT_TRUE(greeting->payload.ends_with(R"("UIDLIMITS0000002000"]]})"));

  broker_client device({kSilentDevice});
  ASSERT_TRUE(device.wait_subscribed());
  const std::string stamp = R"(","TimeStamp":")" + page.key() + R"("}})";
  const std::string long_text(100 * 1024, 't');
  ASSERT_TRUE(device.publish(kDaemonSerial,
                             R"({"action":"showoutput","data":{"text":")" + long_text + stamp));
  const auto answer = read_frame(page);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->final);
  EXPECT_EQ(answer->payload, R"({"action":"showoutput","data":{"text":")" + long_text + "\"}}");

  ASSERT_TRUE(device.publish(kDaemonSerial,
                             R"({"action":"showoutput","data":{"text":"bad )" "\xff\xfe" " end" +
                                 stamp));
  const auto mended = read_frame(page);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->payload, R"({"action":"showoutput","data":{"text":"bad )"
                             "\xEF\xBF\xBD\xEF\xBF\xBD"
                             R"( end"}})");
}

}  // namespace
}  // namespace quenlix::test
