// The device command REST functions with the broker link down: their
// parameter rules, error texts and results, and the link status text.
#include "devicelink/device_commands.h"

#include <span>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "devicelink/mqtt_link.h"
#include "devicelink/device_answers.h"
#include "http/rest_dispatcher.h"
#include "routing_fixture.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

constexpr const char* kClientKey = "10.0.0.7:53312";
constexpr const char* kDevice = "2000112345678";

// The enciphered form of `plain`, as a query value.
std::string tea(std::string_view plain) { return url_encode(TeaEncrypt(plain).value()); }

struct call_case {
  const char* name;
  rest_fixed_function function;
  std::string params;
  int result;
  std::string out;
};

// Calls each function as the dispatcher does (a device command finds the
// caller's key in its buffer) and checks its result and text.
void expect_calls(std::span<const call_case> cases) {
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kRestBufferSize];
    snprintf(out, sizeof out, "%s", c.function == DeviceDBrestoreFileFun ? "" : kClientKey);
    EXPECT_EQ(c.function(out, c.params), c.result);
    EXPECT_EQ(std::string(out), c.out);
  }
}

using Commands = RoutingTest;

TEST_F(Commands, ParametersAreCheckedBeforeAnythingIsSent) {
  ASSERT_FALSE(mqtt_link_usable());
  // A 38-character text enciphers to 56 characters, a 39-character one to 64,
  // one more than a field holds.
  const std::string longest = tea(std::string(38, '9'));
  const std::string too_long = tea(std::string(39, '9'));
  const call_case cases[] = {
      {"reboot without SerialNo", DeviceRebootFun, "", -1,
       R"("SerialNo content error","action":"DeviceReboot")"},
      {"reboot with an empty SerialNo", DeviceRebootFun, "SerialNo=&x=1", -1,
       R"("SerialNo content error","action":"DeviceReboot")"},
      {"alive with a SerialNo that is no Base64", DeviceALiveFun, "SerialNo=!!!!", -1,
       R"("SerialNo decode fail","action":"DeviceALive")"},
      {"renew with a cipher text that is not whole blocks", reNewTutkUidFun, "SerialNo=QUJD", -1,
       R"("SerialNo decode fail","action":"reNewTutkUid")"},
      {"renew with a SerialNo of 64 characters", reNewTutkUidFun, "SerialNo=" + too_long, -1,
       R"("SerialNo content error","action":"reNewTutkUid")"},
      {"renew with a SerialNo of 56 characters", reNewTutkUidFun, "SerialNo=" + longest, 0,
       "reNewTutkUid"},
      {"restore without File", DeviceDBrestoreFileFun,
       "SerialNo=" + tea(kDevice) + "&CID=" + tea("C0042"), -1,
       R"("Data content error","action":"DeviceDBrestoreFile")"},
      {"restore with an empty CID", DeviceDBrestoreFileFun,
       "SerialNo=" + tea(kDevice) + "&CID=&File=" + tea("a.zip"), -1,
       R"("Data content error","action":"DeviceDBrestoreFile")"},
      {"restore with a File that does not decode", DeviceDBrestoreFileFun,
       "SerialNo=" + tea(kDevice) + "&CID=" + tea("C0042") + "&File=QUJD", -1,
       R"("SerialNo/CID/File decode fail","action":"DeviceDBrestoreFile")"},
  };
  expect_calls(cases);
  EXPECT_EQ(lines_of("http_restful_server").find("MQTT ["), std::string::npos);
}

TEST_F(Commands, ABlankInTheCipherTextIsReadAsThePlusItWas) {
  // Find a serial number whose cipher text holds a '+', and send that
  // unescaped, as a careless caller does: the form reader makes it a blank.
  std::string plain;
  std::string cipher;
  for (int i = 0; cipher.find('+') == std::string::npos; ++i) {
    plain = "20001" + std::to_string(10000000 + i);
    cipher = TeaEncrypt(plain).value();
  }
  char out[kRestBufferSize];
  snprintf(out, sizeof out, "%s", kClientKey);
  EXPECT_EQ(DeviceRebootFun(out, "SerialNo=" + cipher), 0) << plain << " " << cipher;
  EXPECT_STREQ(out, "DeviceReboot");
}

TEST_F(Commands, WithTheLinkDownNothingIsPublishedYetTheCallSucceeds) {
  ASSERT_FALSE(mqtt_link_usable());
  const call_case cases[] = {
      {"renew", reNewTutkUidFun, "SerialNo=" + tea(kDevice), 0, "reNewTutkUid"},
      {"reboot", DeviceRebootFun, "SerialNo=" + tea(kDevice), 0, "DeviceReboot"},
      {"alive", DeviceALiveFun, "SerialNo=" + tea(kDevice), 0, "DeviceALive"},
      {"an empty device serial number", DeviceRebootFun, "SerialNo=" + tea(""), 0,
       "DeviceReboot"},
      {"restore", DeviceDBrestoreFileFun,
       "SerialNo=" + tea(kDevice) + "&CID=" + tea("C0042") + "&File=" + tea("a.zip"), 0,
       R"("Notification device Restore DB succeeded","action":"DeviceDBrestoreFile")"},
  };
  expect_calls(cases);
  EXPECT_EQ(lines_of("http_restful_server").find("MQTT ["), std::string::npos);
}

// With DeviceAnswerTimeout set a caller is promised an answer: a command
// that cannot go out fails at once rather than wait for nothing, and a
// restore is not reported sent. An empty serial names no device and is
// parked as before (its deadline answers it).
TEST_F(Commands, WithATimeoutAndTheLinkDownTheCallFailsDeviceLinkDown) {
  ASSERT_FALSE(mqtt_link_usable());
  g_uConfig.device_answer_timeout = 2;
  const call_case cases[] = {
      {"renew", reNewTutkUidFun, "SerialNo=" + tea(kDevice), -1,
       R"("device link down","action":"reNewTutkUid")"},
      {"reboot", DeviceRebootFun, "SerialNo=" + tea(kDevice), -1,
       R"("device link down","action":"DeviceReboot")"},
      {"alive", DeviceALiveFun, "SerialNo=" + tea(kDevice), -1,
       R"("device link down","action":"DeviceALive")"},
      {"an empty device serial number", DeviceRebootFun, "SerialNo=" + tea(""), 0,
       "DeviceReboot"},
      {"restore", DeviceDBrestoreFileFun,
       "SerialNo=" + tea(kDevice) + "&CID=" + tea("C0042") + "&File=" + tea("a.zip"), -1,
       R"("device link down","action":"DeviceDBrestoreFile")"},
  };
  expect_calls(cases);
  g_uConfig.device_answer_timeout = 0;
}

TEST_F(Commands, AliveStatusShowsTheLastHeartbeatAsTheReplysData) {
  char out[kRestBufferSize] = {};
  EXPECT_EQ(mqttAliveStatFun(out, ""), 0);
  EXPECT_STREQ(out, R"("","timestamp":"","aliveCnt":"0","action":"mqttAliveStat")");

  const std::string beat = R"({"action":"heartbeat","data":{"SerialNo":"2000100AABBCC"}})";
  on_device_message(kDaemonSerial, beat);
  drain_posted();  // heartbeats are recorded on main
  EXPECT_EQ(mqttAliveStatFun(out, ""), 0);
  const std::string stamp = alive_snapshot().alive_timestamp;
  EXPECT_EQ(std::string(out),
            beat + R"(,"timestamp":")" + stamp + R"(","aliveCnt":"5","action":"mqttAliveStat")");

  // Inside the dispatcher's envelope it is one JSON object.
  boost::system::error_code error;
  const boost::json::value reply =
      boost::json::parse(std::string(R"({"success":true,"data":)") + out + "}", error);
  ASSERT_FALSE(error) << out;
  EXPECT_EQ(reply.at("data").at("action"), "heartbeat");
  EXPECT_EQ(reply.at("aliveCnt"), "5");
}

}  // namespace
}  // namespace quenlix::test
