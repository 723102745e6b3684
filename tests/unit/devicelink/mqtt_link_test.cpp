// The broker link against real mosquitto brokers (and a scripted one for the
// CONNECT bytes and a refused CONNACK) in the test's private namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "devicelink/heartbeat.h"
#include "devicelink/mqtt_link.h"
#include "link_test_support.h"

namespace quenlix::test {
namespace {

// libmosquitto's process-wide set-up, done while the program is still
// single-threaded.
const bool kLibraryReady = (mosquitto_lib_init(), true);

constexpr const char* kDevice = "2000155667788";
constexpr const char* kSharedTopic = "2000100000000";
constexpr const char* kAck = "mqtt Subscription acknowledged (msg_id: ";

std::string start_line(const std::string& address) {
  return "Starting MQTT Client connect " + address + " (clientid:Vant2000122334455)";
}

// A mosquitto of the test's own on `port`, which the test may stop and start.
class own_broker {
 public:
  explicit own_broker(unsigned short port) : port_(port) {
    write_text(dir_.path() / "mosquitto.conf", "listener " + std::to_string(port) +
                                                   " 127.0.0.1\nallow_anonymous true\nuser root\n");
  }
  bool start() {
    process_ = child_process({"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")},
                             dir_.path(), dir_.path() / "out", dir_.path() / "err");
    return wait_until([&] { return port_answers(port_) || !process_.running(); }) &&
           process_.running();
  }
  void stop() { process_.stop(); }

 private:
  unsigned short port_;
  scratch_dir dir_;
  child_process process_;
};

// A listening socket that plays the broker byte by byte.
class scripted_broker {
 public:
  explicit scripted_broker(unsigned short port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 4) == 0;
  }
  ~scripted_broker() {
    hang_up();
    if (listener_ >= 0) close(listener_);
  }
  scripted_broker(const scripted_broker&) = delete;
  scripted_broker& operator=(const scripted_broker&) = delete;

  bool listening() const { return listening_; }

  bool accept_client() {
    if (!readable(listener_)) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  // One whole MQTT packet from the client: fixed header, length, body.
  std::optional<std::vector<uint8_t>> read_packet() {
    std::vector<uint8_t> packet;
    if (!read_bytes(packet, 1)) return std::nullopt;
    uint32_t remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (!read_bytes(packet, 1)) return std::nullopt;
      remaining |= static_cast<uint32_t>(packet.back() & 0x7F) << shift;
      if ((packet.back() & 0x80) == 0) break;
    }
    if (!read_bytes(packet, remaining)) return std::nullopt;
    return packet;
  }

  bool send_bytes(const std::vector<uint8_t>& bytes) {
    return write(client_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  void hang_up() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

 private:
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(kPatience.count())) == 1;
  }
  bool read_bytes(std::vector<uint8_t>& into, std::size_t n) {
    while (n > 0) {
      if (!readable(client_)) return false;
      uint8_t buffer[256];
      const ssize_t got = read(client_, buffer, std::min(n, sizeof buffer));
      if (got <= 0) return false;
      into.insert(into.end(), buffer, buffer + got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int listener_ = -1;
  int client_ = -1;
  bool listening_ = false;
};

class MqttLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kLibraryReady);
    handled_messages::clear();
    set_mqtt_message_handler(&handled_messages::handler);
  }
  void TearDown() override {
    EXPECT_TRUE(stop_link(link_record()));
    if (HasFailure() || getenv("LINK_TEST_SHOW_LOG")) std::cerr << "link log:\n" << log_.text();
  }

  // Starts the link and waits until both subscriptions are acknowledged.
  bool bring_up(mqtt_option& record, int acknowledgements = 2) {
    return mqtt_client(&record) == 0 && wait_until([&] { return record.connection.load(); }) &&
           log_.wait_prefix(kAck, acknowledgements);
  }

  daemon_harness broker_{broker_only()};
  captured_log log_;
};

TEST_F(MqttLink, ConnectsSubscribesToBothTopicsAndBecomesUsable) {
  mqtt_option& record = fresh_link_record("127.0.0.1:1883", kSerial);
  EXPECT_FALSE(mqtt_link_usable());
  ASSERT_TRUE(bring_up(record));
  EXPECT_TRUE(mqtt_link_usable());
  EXPECT_EQ(record.state, 2);
  EXPECT_EQ(record.exit_status, 0);
  EXPECT_TRUE(log_.in_order({start_line("127.0.0.1:1883"), "mqtt Subscribing to '2000122334455'",
                             "mqtt Subscribing to '2000100000000'"}));
  EXPECT_EQ(log_.count_prefix(kAck), 2);
  EXPECT_EQ(log_.count_prefix("mqtt Subscribing to '"), 2);

  // A second start while the thread runs is refused and starts nothing.
  EXPECT_EQ(mqtt_client(&record), -1);
  EXPECT_EQ(log_.count(start_line("127.0.0.1:1883")), 1);
  EXPECT_EQ(record.state, 2);
}

TEST_F(MqttLink, PublishedCommandReachesTheDevice) {
  test_device device({kDevice});
  ASSERT_TRUE(device.wait_subscribed());
  mqtt_option& record = fresh_link_record("127.0.0.1:1883", kSerial);
  ASSERT_TRUE(bring_up(record));
  const std::string command =
      R"({"action":"reboot","data":{"SerialNo":"2000122334455","TimeStamp":"10.0.0.1:5000"}})";
  ASSERT_TRUE(mqtt_publish(kDevice, command));
  ASSERT_TRUE(device.wait_messages(1));
  const auto messages = device.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, kDevice);
  EXPECT_EQ(messages[0].second, command);
  EXPECT_TRUE(log_.wait_prefix("mqtt Message publishing acknowledged (msg_id: "));
}

TEST_F(MqttLink, DeviceMessagesOnBothTopicsReachTheHandler) {
  mqtt_option& record = fresh_link_record("127.0.0.1:1883", kSerial);
  ASSERT_TRUE(bring_up(record));
  test_device device({});
  ASSERT_TRUE(device.wait_subscribed());
  ASSERT_TRUE(device.publish(kSerial, R"({"action":"showoutput","data":{"text":"ok"}})"));
  ASSERT_TRUE(device.publish(kSharedTopic, ""));
  ASSERT_TRUE(wait_until([] { return handled_messages::copy().size() >= 2; }));
  const auto handled = handled_messages::copy();
  EXPECT_EQ(handled[0].first, kSerial);
  EXPECT_EQ(handled[0].second, R"({"action":"showoutput","data":{"text":"ok"}})");
  EXPECT_EQ(handled[1].first, kSharedTopic);
  EXPECT_EQ(handled[1].second, "");
}

TEST_F(MqttLink, PublishOnAnUnusableTopicSendsNothing) {
  test_device device({"#"});
  ASSERT_TRUE(device.wait_subscribed());
  mqtt_option& record = fresh_link_record("127.0.0.1:1883", kSerial);
  ASSERT_TRUE(bring_up(record));
  for (const std::string_view topic :
       {std::string_view(""), std::string_view("a/#"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(mqtt_publish(topic, "lost")) << "topic of " << topic.size() << " bytes";
  }
  // The link still works, and the marker is all the broker ever saw.
  ASSERT_TRUE(mqtt_publish(kDevice, "marker"));
  ASSERT_TRUE(device.wait_messages(1));
  EXPECT_EQ(device.messages().front(), std::make_pair(std::string(kDevice), std::string("marker")));
}

// Addresses the link cannot even try: the link is dead for good, and the
// heartbeat never restarts it.
struct dead_case {
  const char* name;
  const char* address;
  const char* reason;  // what the failure line names
};

class DeadLink : public MqttLink, public testing::WithParamInterface<dead_case> {};

TEST_P(DeadLink, IsReportedAndNeverRestarted) {
  const std::string address = GetParam().address;
  mqtt_option& record = fresh_link_record(address, kSerial);
  ASSERT_EQ(mqtt_client(&record), 0);
  const std::string failed = "mqtt_connect(" + address + ") failed: " + GetParam().reason;
  ASSERT_TRUE(log_.wait_count(failed)) << "no line \"" << failed << "\"";
  EXPECT_TRUE(log_.in_order({start_line(address), failed}));
  EXPECT_EQ(record.state, 2);
  EXPECT_EQ(record.exit_status, 0);
  EXPECT_FALSE(record.connection);

  heartbeat_cycle_end(record, heartbeat_text(kSerial));
  EXPECT_EQ(log_.count(start_line(address)), 1);
  EXPECT_EQ(record.state, 2);
  EXPECT_FALSE(mqtt_publish(kDevice, "{}"));
  EXPECT_EQ(log_.count_prefix("Exit MQTT Client connect"), 0);
  record.state = 0;  // the thread has ended; nothing to stop
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DeadLink,
    testing::Values(
        dead_case{"NoPort", "127.0.0.1", "it names no port (host:port)"},
        dead_case{"EmptyPort", "127.0.0.1:", "it names no port (host:port)"},
        dead_case{"NamedPort", "127.0.0.1:mqtt", "its port is not a number from 1 to 65535"},
        dead_case{"NoHost", ":1883", "it names no host (host:port)"},
        dead_case{"PortZero", "127.0.0.1:0", "its port is not a number from 1 to 65535"},
        dead_case{"PortTooBig", "127.0.0.1:65536", "its port is not a number from 1 to 65535"},
        dead_case{"TrailingText", "127.0.0.1:1883x", "its port is not a number from 1 to 65535"},
        dead_case{"UnknownHost", "no-such-host.invalid:1883", "its host name cannot be resolved"}),
    [](const testing::TestParamInfo<dead_case>& info) { return info.param.name; });

TEST_F(MqttLink, TcpPrefixIsAccepted) {
  mqtt_option& record = fresh_link_record("tcp://127.0.0.1:1883", kSerial);
  EXPECT_TRUE(bring_up(record));
}

// The broker goes away: the link ends; while the broker is down each
// restart meets a refused connect and ends the same way; once it runs
// again, the next restart links and subscribes again.
TEST_F(MqttLink, BrokerLossEndsTheLinkAndTheHeartbeatRestoresIt) {
  const std::string address = "127.0.0.1:1884";
  const std::string closed = "mqtt Connection closed";
  const std::string exit_line = "Exit MQTT Client connect " + address;
  own_broker broker(1884);
  ASSERT_TRUE(broker.start());
  mqtt_option& record = fresh_link_record(address, kSerial);
  ASSERT_TRUE(bring_up(record));
  const std::string heartbeat = heartbeat_text(kSerial);

  broker.stop();
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
  EXPECT_EQ(record.state, 0);
  EXPECT_FALSE(record.connection);
  EXPECT_FALSE(mqtt_publish(kDevice, "{}"));
  EXPECT_TRUE(log_.in_order({start_line(address), closed, exit_line}));

  heartbeat_cycle_end(record, heartbeat);  // broker still down: refused
  ASSERT_TRUE(log_.wait_count(exit_line, 2));
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
  EXPECT_EQ(log_.count(start_line(address)), 2);
  EXPECT_EQ(log_.count(closed), 2);

  ASSERT_TRUE(broker.start());
  heartbeat_cycle_end(record, heartbeat);
  ASSERT_TRUE(wait_until([&] { return record.connection.load(); }));
  EXPECT_TRUE(log_.wait_prefix(kAck, 4));
  EXPECT_EQ(log_.count(start_line(address)), 3);
  // The refused attempt never got as far as a CONNACK.
  EXPECT_EQ(log_.count_prefix("mqtt Subscribing to '"), 4);
  EXPECT_EQ(record.exit_status, 0);

  heartbeat_cycle_end(record, heartbeat);  // linked: a heartbeat, which comes back
  EXPECT_TRUE(wait_until([] {
    for (const auto& [topic, payload] : handled_messages::copy()) {
      if (topic == kSerial && payload.find("\"heartbeat\"") != std::string::npos) return true;
    }
    return false;
  }));
}

// Publishers on other threads race the end of the link; each publish either
// reaches the library while the handle lives or is refused.
TEST_F(MqttLink, PublishesRacingTheEndOfTheLinkAreSafe) {
  own_broker broker(1884);
  ASSERT_TRUE(broker.start());
  mqtt_option& record = fresh_link_record("127.0.0.1:1884", kSerial);
  ASSERT_TRUE(bring_up(record));
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 3; ++i) {
    publishers.emplace_back([&] {
      while (!done) {
        if (mqtt_publish(kDevice, R"({"action":"heartbeat","data":{}})")) ++accepted;
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return accepted > 100; }));
  broker.stop();
  const bool ended = wait_until([&] { return record.exit_status == -1; });
  done = true;
  for (std::thread& publisher : publishers) publisher.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(mqtt_publish(kDevice, "{}"));
  EXPECT_EQ(record.state, 0);
}

// CONNECT: MQTT 3.1.1, user-name and password flags with empty values, no
// clean session, keep-alive 60, client id "Vant" + serial. The broker then
// hangs up: the close event ends the link.
TEST_F(MqttLink, ConnectCarriesTheDaemonsParameters) {
  scripted_broker scripted(1885);
  ASSERT_TRUE(scripted.listening());
  mqtt_option& record = fresh_link_record("127.0.0.1:1885", kSerial);
  ASSERT_EQ(mqtt_client(&record), 0);
  ASSERT_TRUE(scripted.accept_client());
  const std::optional<std::vector<uint8_t>> connect = scripted.read_packet();
  ASSERT_TRUE(connect);
  std::vector<uint8_t> expected = {0x10, 33, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC0, 0, 60, 0, 17};
  for (const char c : std::string("Vant2000122334455")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(*connect, expected);

  scripted.hang_up();
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
  EXPECT_TRUE(log_.in_order({start_line("127.0.0.1:1885"), "mqtt Connection closed",
                             "Exit MQTT Client connect 127.0.0.1:1885"}));
  EXPECT_EQ(log_.count_prefix("mqtt Subscribing to '"), 0);
  EXPECT_EQ(record.state, 0);
}

TEST_F(MqttLink, RefusedConnackIsReportedAndEndsTheLink) {
  scripted_broker scripted(1885);
  ASSERT_TRUE(scripted.listening());
  mqtt_option& record = fresh_link_record("127.0.0.1:1885", kSerial);
  ASSERT_EQ(mqtt_client(&record), 0);
  ASSERT_TRUE(scripted.accept_client());
  ASSERT_TRUE(scripted.read_packet());
  ASSERT_TRUE(scripted.send_bytes({0x20, 0x02, 0x00, 0x05}));  // not authorised
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
  EXPECT_TRUE(log_.in_order({start_line("127.0.0.1:1885"), "mqtt Got mqtt connection error: 5",
                             "mqtt Subscribing to '2000122334455'",
                             "mqtt Subscribing to '2000100000000'",
                             "Exit MQTT Client connect 127.0.0.1:1885"}));
  EXPECT_EQ(log_.count_prefix(kAck), 0);
  EXPECT_FALSE(record.connection);
  EXPECT_EQ(record.state, 0);
}

// No route to the broker (the namespace has nothing but loopback): the
// connect fails at once, which ends the link like a refused connect, and
// each heartbeat cycle tries again.
TEST_F(MqttLink, UnreachableBrokerIsRetriedLikeARefusedConnect) {
  const std::string address = "192.0.2.1:1883";
  const std::string exit_line = "Exit MQTT Client connect " + address;
  mqtt_option& record = fresh_link_record(address, kSerial);
  ASSERT_EQ(mqtt_client(&record), 0);
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
  EXPECT_TRUE(log_.in_order({start_line(address), "mqtt Connection closed", exit_line}));

  heartbeat_cycle_end(record, heartbeat_text(kSerial));
  ASSERT_TRUE(log_.wait_count(exit_line, 2));
  EXPECT_EQ(log_.count(start_line(address)), 2);
  EXPECT_EQ(log_.count_prefix("mqtt_connect("), 0);
  ASSERT_TRUE(wait_until([&] { return record.exit_status == -1; }));
}

// Every descriptor is in use when the link starts: that passes, so the link
// ends like a refused connect and the heartbeat brings it back later.
TEST_F(MqttLink, NoFreeDescriptorIsRetriedNotFatal) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need a pipe, and there is no descriptor left
  // for one: they would report a fault that is not there.
  GTEST_SKIP() << "not meaningful without free descriptors for the sanitizers";
#endif
  mqtt_option& record = fresh_link_record("127.0.0.1:1883", kSerial);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);

  const int started = mqtt_client(&record);
  const bool ended = wait_until([&] { return record.exit_status == -1; });
  for (const int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(log_.in_order({start_line("127.0.0.1:1883"), "mqtt Connection closed",
                             "Exit MQTT Client connect 127.0.0.1:1883"}));
  EXPECT_EQ(log_.count_prefix("mqtt_connect("), 0);

  heartbeat_cycle_end(record, heartbeat_text(kSerial));
  EXPECT_TRUE(wait_until([&] { return record.connection.load(); }));
}

}  // namespace
}  // namespace quenlix::test
