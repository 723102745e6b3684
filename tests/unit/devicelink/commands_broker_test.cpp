// The device commands over a real broker: a REST call publishes its command
// on the device's topic, a device answers on the daemon's topic, and the
// answer comes back through the MQTT thread to the parked caller.
#include <mosquitto.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "devicelink/device_commands.h"
#include "devicelink/mqtt_link.h"
#include "routing_fixture.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

// Runs three parked REST calls and one restore against a local broker, with a libmosquitto client
// playing the device. A call publishes JSON on the device's serial number, the client records it
// and answers on the topic named in the command's "SerialNo", and the daemon's MQTT thread hands
// that answer to the caller whose key it echoes. The fixture brings up the broker, the device and
// then the daemon's link, and waits for both to be subscribed before a test sends anything.
constexpr const char* kDevice = "2000112345678";
constexpr const char* kBroker = "127.0.0.1:1883";

struct received {
  std::string topic;
  std::string payload;
};

// A device on the broker: takes every command published on its serial
// number and, for those it knows, answers on the topic the command names
// with the "TimeStamp" and "restful" it carried.
class test_device {
 public:
  test_device() {
    mosquitto_lib_init();
    handle_ = mosquitto_new("test-device", true, this);
    mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<test_device*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(handle_, [](mosquitto* m, void* self, const mosquitto_message* message) {
      static_cast<test_device*>(self)->take(m, message);
    });
    // Subscribing in the connect callback waits for the broker's CONNACK and repeats after a
    // reconnect, which a clean session needs because the broker forgets its subscriptions.
    mosquitto_connect_callback_set(handle_, [](mosquitto* m, void*, int) {
      mosquitto_subscribe(m, nullptr, kDevice, 0);
    });
    mosquitto_connect(handle_, "127.0.0.1", 1883, 60);
    // From here the callbacks run on libmosquitto's own thread, so what they share with the test
    // is atomic or locked.
    mosquitto_loop_start(handle_);
  }
  ~test_device() {
    // The order matters: the network thread must have ended before the handle is destroyed, as its
    // callbacks use both the handle and this object.
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, true);
    mosquitto_destroy(handle_);
  }
  test_device(const test_device&) = delete;
  test_device& operator=(const test_device&) = delete;

  bool subscribed() const { return subscribed_; }

  // Returns a copy, so the test can inspect it while the network thread goes on appending.
  std::vector<received> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void take(mosquitto* m, const mosquitto_message* message) {
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    {
      // The command is recorded before it is answered, so a caller that has its reply can count on
      // finding the command here. The lock is released before parsing and publishing.
      std::lock_guard lock(mutex_);
      commands_.push_back({message->topic, payload});
    }
    boost::system::error_code error;
    const boost::json::value command = boost::json::parse(payload, error);
    if (error) return;
    const boost::json::object& data = command.at("data").as_object();
    const std::string action(command.at("action").as_string());
    // A command with another action is recorded but gets no answer.
    const char* text = action == "reboot"        ? "Reboot OK"
                       : action == "Alive"       ? "Alive OK"
                       : action == "renewuid"    ? "UID ReNew OK"
                       : action == "DBrestoreFile" ? "Restore DB OK"
                                                 : nullptr;
    if (text == nullptr) return;
    boost::json::object answer_data{{"text", text}, {"TimeStamp", data.at("TimeStamp")}};
    // A restore carries no "restful", so its answer has none either.
    if (const boost::json::value* restful = data.if_contains("restful")) {
      answer_data["restful"] = *restful;
    }
    const std::string answer = boost::json::serialize(
        boost::json::object{{"action", "showoutput"}, {"data", std::move(answer_data)}});
    // This is the sender's serial number, 2000100AABBCC in these tests, not the device's own
    // 2000112345678.
    const std::string topic(data.at("SerialNo").as_string());
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(answer.size()), answer.data(), 0,
                      false);
  }

  mosquitto* handle_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;
  std::vector<received> commands_;  // every message on the device's topic
};

// The restore has no row because its test calls the function directly.
constexpr rest_row kTable[] = {
    {"/api/v1/reNewTutkUid", reNewTutkUidFun, nullptr, kRestAsync},
    {"/api/v1/DeviceReboot", DeviceRebootFun, nullptr, kRestAsync},
    {"/api/v1/DeviceALive", DeviceALiveFun, nullptr, kRestAsync},
};

class CommandsOverBroker : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    table_ = kTable;
    // The handler and the record are set before mqtt_client starts the thread that uses them.
    set_mqtt_message_handler(on_device_message);
    mqtt_option_init(*mqtt_var, kBroker, kDaemonSerial);
    ASSERT_EQ(mqtt_client(mqtt_var), 0);
    ASSERT_TRUE(wait_until([] { return mqtt_link_usable(); }));
    // A QoS 0 message published before the device has subscribed would be dropped by the broker,
    // and the test would wait for an answer that never comes.
    ASSERT_TRUE(wait_until([this] { return device_.subscribed(); }));
  }

  void TearDown() override {
    mqtt_var->stop_request = 1;
    // The link thread must have ended before the base fixture is torn down, or a late message
    // could still reach the handler.
    EXPECT_TRUE(wait_until([] { return mqtt_var->exit_status == -1; }));
    RoutingTest::TearDown();
  }

  // The broker alone: no daemon, no eth0.
  static harness_options broker_only() {
    harness_options options;
    options.mac = std::nullopt;
    return options;
  }

  // Declared before device_, so the broker is up when the device's constructor connects and
  // outlives its disconnect.
  daemon_harness harness_{broker_only()};
  test_device device_;
};

struct command_case {
  const char* path;
  const char* command;  // "@KEY" for the caller's client key
  const char* reply;
};

// The reply's "action" is the REST function's name, not the MQTT action: "reboot" goes out,
// "DeviceReboot" comes back.
const command_case kCommands[] = {
    {"/api/v1/reNewTutkUid",
     R"({"action":"renewuid","data":{"SerialNo":"2000100AABBCC","TimeStamp":"@KEY","restful":"1"}})",
     R"({"success":true,"data":"UID ReNew OK","action":"reNewTutkUid"})"},
    {"/api/v1/DeviceReboot",
     R"({"action":"reboot","data":{"SerialNo":"2000100AABBCC","TimeStamp":"@KEY","restful":"1"}})",
     R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})"},
    {"/api/v1/DeviceALive",
     R"({"action":"Alive","data":{"SerialNo":"2000100AABBCC","TimeStamp":"@KEY","restful":"1"}})",
     R"({"success":true,"data":"Alive OK","action":"DeviceALive"})"},
};

// Builds the whole expected response: one chunk with its size in hex, then the empty last chunk.
// The reboot reply has 59 characters, so its size line is "3b".
std::string chunked(const std::string& body) {
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

TEST_F(CommandsOverBroker, ACommandReachesTheDeviceTopicAndItsAnswerTheWaitingCaller) {
  // The cipher text is Base64, whose '+' would be read as a blank in a query, hence the URL
  // encoding.
  const std::string serial = url_encode(TeaEncrypt(kDevice).value());
  for (const command_case& c : kCommands) {
    SCOPED_TRACE(c.path);
    // The device lives through the whole loop and its list keeps growing, so each case checks for
    // exactly one more command.
    const std::size_t seen = device_.commands().size();
    tcp::socket* client = nullptr;
    const std::string key = connect_http(client);
    asio::write(*client, asio::buffer(std::string("GET ") + c.path + "?SerialNo=" + serial +
                                      " HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(read_to_close(*client, closed), chunked(c.reply));
    EXPECT_TRUE(closed);

    const std::vector<received> commands = device_.commands();
    ASSERT_EQ(commands.size(), seen + 1);
    EXPECT_EQ(commands.back().topic, kDevice);
    // The key of this very connection must appear as "TimeStamp", since it is what leads the
    // answer back to the caller.
    const std::string command = with_key(c.command, key);
    EXPECT_EQ(commands.back().payload, command);
    const std::string log = lines_of("http_restful_server");
    EXPECT_NE(log.find(std::string("MQTT [") + kDevice + "] ==> " + command + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(CommandsOverBroker, ARestoreCarriesAKeyNoCallerHasAndIsNotLogged) {
  const std::string params = "SerialNo=" + url_encode(TeaEncrypt(kDevice).value()) +
                             "&CID=" + url_encode(TeaEncrypt("C0042").value()) +
                             "&File=" + url_encode(TeaEncrypt("db_20220407.zip").value());
  char out[kRestBufferSize] = {};
  EXPECT_EQ(DeviceDBrestoreFileFun(out, params), 0);
  EXPECT_STREQ(out, R"("Notification device Restore DB succeeded","action":"DeviceDBrestoreFile")");
  // The function returns without waiting for the device, so the command may still be on its way
  // through the broker.
  ASSERT_TRUE(wait_until([this] { return !device_.commands().empty(); }));
  EXPECT_EQ(device_.commands().back().topic, kDevice);
  EXPECT_EQ(device_.commands().back().payload,
            R"({"action":"DBrestoreFile","data":{"SerialNo":"2000100AABBCC","file":"C0042/db_20220407.zip","TimeStamp":"127.0.0.1:123456"}})");
  EXPECT_EQ(lines_of("http_restful_server").find("MQTT ["), std::string::npos);
}

}  // namespace
}  // namespace quenlix::test
