// Device message routing, driven through on_device_message as the MQTT
// thread calls it, with real console pages and parked requests on main_io()
// and the answers delivered through the sink as the daemon wires it.
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace quenlix::test {
namespace {

// The topic on which the tests let their device messages arrive. The debug line quotes it, so the
// debug test builds its expected text from it too.
constexpr const char* kTopic = kDaemonSerial;

// The answer a device gives to a REST command of client `key`.
std::string rest_answer(const std::string& key, const std::string& text,
                        const std::string& restful = "1") {
  // `text` is spliced in as it stands, so a caller passes it already escaped for JSON. The client
  // key travels as TimeStamp, and a `restful` that begins with 1 sends the answer to a parked
  // request instead of a console page.
  return R"({"action":"showoutput","data":{"text":")" + text + R"(","TimeStamp":")" + key +
         R"(","restful":")" + restful + R"("}})";
}

// The chunked reply a parked request receives.
std::string chunked(const std::string& body) {
  char size[16];
  // HTTP writes chunk sizes in hexadecimal: the 59-byte body of the first kRestAnswers row gives
  // 3b. The body goes out as one chunk, and the zero-length chunk behind it ends the reply.
  snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

// What the console receives after everything before it has been dropped.
constexpr const char* kMarker = R"({"action":"getconfig","data":{"TimeStamp":"@KEY","marker":1}})";
// The marker is a getconfig, whose data is relayed unchanged, so this is exactly its data member.
// If it is the next frame a page receives, the message delivered before it produced none.
constexpr const char* kMarkerText = R"({"TimeStamp":"@KEY","marker":1})";

// Gives no answer itself, so the caller waits until a test delivers one with its key. The name
// written here is also the action in the expected replies.
int park_reboot(char* out, std::string_view) {
  snprintf(out, kRestBufferSize, "DeviceReboot");
  return 0;
}

// A device that answers before the dispatcher has even parked the request:
// the MQTT thread delivers the answer while the REST function still runs.
int answer_at_once(char* out, std::string_view) {
  // On entry the buffer holds the client key. It is copied first because the snprintf below
  // overwrites the buffer.
  const std::string key(out);
  std::thread mqtt_thread([&key] { on_device_message(kTopic, rest_answer(key, "Alive OK")); });
  // Joining before the return fixes the order under test: on_device_message has finished while
  // this function still runs, so the answer has to be kept until the request is parked.
  mqtt_thread.join();
  snprintf(out, kRestBufferSize, "DeviceALive");
  return 0;
}

constexpr rest_row kTable[] = {
    {"/api/v1/DeviceReboot", park_reboot, nullptr, kRestAsync},
    {"/api/v1/DeviceALive", answer_at_once, nullptr, kRestAsync},
};

class Routing : public RoutingTest {
 protected:
  void SetUp() override {
    RoutingTest::SetUp();
    // Set after the base fixture, so that the requests of these tests end in park_reboot or
    // answer_at_once.
    table_ = kTable;
  }

  // Delivers `payload` from a thread of its own, as the MQTT thread does,
  // and lets main route it.
  void deliver(const std::string& payload) {
    std::thread mqtt_thread([&payload] { on_device_message(kTopic, payload); });
    // The join keeps the captured reference valid and makes sure on_device_message has returned
    // before the drain, so a test can check the outcome right after deliver.
    mqtt_thread.join();
    drain_posted();
  }
};

struct relay_case {
  const char* name;
  const char* payload;   // "@KEY" stands for the console's client key
  const char* relayed;   // the frame the console receives
};

// Frames are compared as text, so spacing, member order and number form count: 1.50 must not come
// back as 1.5. getSystem is rebuilt, with SerialNo moved up beside the action and MAC and
// TimeStamp left out. getconfig sends its data alone, a showoutput from the device keeps only its
// text, and the other rows keep their data whole beneath an action.
const relay_case kRelays[] = {
    {"getSystem becomes the restore list of the device's CID",
     R"({"action":"getSystem","data":{"CID":"C0042","SerialNo":"2000112345678","MAC":"00:11:22:33:44:55","TimeStamp":"@KEY"}})",
     R"({"action":"getDBRestoreList","SerialNo":"2000112345678","data":{"CID":"C0042"}})"},
    {"getconfig passes its data text on byte for byte",
     R"({"action":"getconfig", "data": {"TimeStamp": "@KEY", "CID":"C\"1\u00e9", "n": 1.50}})",
     R"({"TimeStamp": "@KEY", "CID":"C\"1\u00e9", "n": 1.50})"},
    {"data given as a JSON string is read as the JSON it holds",
     R"({"action":"getconfig","data":"{\"TimeStamp\":\"@KEY\"}"})", R"({"TimeStamp":"@KEY"})"},
    {"GetToken is wrapped under its own action",
     R"({"action":"GetToken","data":{"Token":"","TimeStamp":"@KEY","processstep":"0","text":"Get Token succeed"}})",
     R"({"action":"GetToken","data":{"Token":"","TimeStamp":"@KEY","processstep":"0","text":"Get Token succeed"}})"},
    {"openbox becomes showoutput",
     R"({"action":"openbox","data":{"TimeStamp":"@KEY","processstep":"1","text":"Device Open Box succeed"}})",
     R"({"action":"showoutput","data":{"TimeStamp":"@KEY","processstep":"1","text":"Device Open Box succeed"}})"},
    {"reportdeviceinfo becomes showoutput",
     R"({"action":"reportdeviceinfo","data":{"SerialNo":"S1","TimeStamp":"@KEY","processstep":"2"}})",
     R"({"action":"showoutput","data":{"SerialNo":"S1","TimeStamp":"@KEY","processstep":"2"}})"},
    {"getdeviceinfo becomes showoutput",
     R"({"action":"getdeviceinfo","data":{"TimeStamp":"@KEY","processstep":3}})",
     R"({"action":"showoutput","data":{"TimeStamp":"@KEY","processstep":3}})"},
    {"getcalllist becomes showoutput",
     R"({"action":"getcalllist","data":{"TimeStamp":"@KEY","processstep":"4","list":[{"a":"]}"}]}})",
     R"({"action":"showoutput","data":{"TimeStamp":"@KEY","processstep":"4","list":[{"a":"]}"}]}})"},
    {"showoutput without restful goes to the console",
     R"({"action":"showoutput","data":{"text":"Reboot OK","TimeStamp":"@KEY"}})",
     R"({"action":"showoutput","data":{"text":"Reboot OK"}})"},
    {"showoutput with restful 0 goes to the console",
     R"({"action":"showoutput","data":{"text":"Alive OK","TimeStamp":"@KEY","restful":"0"}})",
     R"({"action":"showoutput","data":{"text":"Alive OK"}})"},
    {"a text holding quotes and a line break stays one JSON string",
     R"({"action":"showoutput","data":{"text":"say \"hi\"\n","TimeStamp":"@KEY"}})",
     R"({"action":"showoutput","data":{"text":"say \"hi\"\n"}})"},
};

TEST_F(Routing, ConsoleAnswersReachThePageOfTheirTimeStampAsTheirRowBuildsThem) {
  console_client& console = open_console();
  for (const relay_case& c : kRelays) {
    SCOPED_TRACE(c.name);
    // One page serves all rows, so a surplus frame from one row would turn up as the wrong frame
    // in the next.
    deliver(with_key(c.payload, console.key));
    EXPECT_EQ(next_frame(console), with_key(c.relayed, console.key));
  }
  // A relayed getSystem is logged behind "Websocket Send", a showoutput behind an arrow. Later
  // tests search for the same prefixes to show that nothing went out.
  const std::string log = lines_of("restful_client");
  EXPECT_NE(log.find("Websocket Send : " + with_key(kRelays[0].relayed, console.key) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("===> {\"action\":\"showoutput\",\"data\":{\"text\":\"Reboot OK\"}}\n"),
            std::string::npos)
      << log;
}

struct drop_case {
  const char* name;
  std::string payload;
};

// Action names are case-sensitive, a required member that is absent or null drops the message, and
// so does a TimeStamp without an open page. The row with restful 1 carries the console's own key,
// yet must not fall back to that page when no request is parked.
const drop_case kDrops[] = {
    {"an action in lower case", R"({"action":"gettoken","data":{"Token":"t","TimeStamp":"@KEY","processstep":"0"}})"},
    {"an action not in the table", R"({"action":"reboot","data":{"TimeStamp":"@KEY"}})"},
    {"GetToken without processstep", R"({"action":"GetToken","data":{"Token":"t","SerialNo":"S9","TimeStamp":"@KEY"}})"},
    {"getSystem without MAC", R"({"action":"getSystem","data":{"CID":"C","SerialNo":"S","TimeStamp":"@KEY"}})"},
    {"a null member counts as missing", R"({"action":"getconfig","data":{"TimeStamp":null}})"},
    {"a TimeStamp no page has", R"({"action":"getconfig","data":{"TimeStamp":"10.9.9.9:1"}})"},
    {"a REST answer with no parked request", R"({"action":"showoutput","data":{"text":"t","TimeStamp":"@KEY","restful":"1"}})"},
    {"text that is not JSON", R"({"action":"getconfig","data":{"TimeStamp":"@KEY")"},
    {"JSON that is not an object", R"(["getconfig",{"TimeStamp":"@KEY"}])"},
    {"no data", R"({"action":"getconfig","TimeStamp":"@KEY"})"},
    {"no action", R"({"data":{"TimeStamp":"@KEY"}})"},
    {"data that is no object", R"({"action":"getconfig","data":5})"},
    {"an empty payload", ""},
};

TEST_F(Routing, AnswersThatCannotBeRoutedAreDroppedWithoutTouchingTheExchange) {
  console_client& console = open_console();
  for (const drop_case& c : kDrops) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so a change is blamed on the row that caused it. The gettoken and
    // GetToken rows carry a non-empty token, which would move the exchange if they were accepted.
    const openbox_state before = openbox_snapshot();
    deliver(with_key(c.payload, console.key));
    // The marker shows both that the page still works and, by arriving first, that the dropped
    // message sent nothing. No wait for silence is needed.
    deliver(with_key(kMarker, console.key));
    EXPECT_EQ(next_frame(console), with_key(kMarkerText, console.key));
    const openbox_state after = openbox_snapshot();
    EXPECT_EQ(after.cur_processstep, before.cur_processstep);
    EXPECT_EQ(after.system_token, before.system_token);
    EXPECT_EQ(after.cur_serialno, before.cur_serialno);
    EXPECT_EQ(after.cur_token_cnt, before.cur_token_cnt);
  }
  EXPECT_EQ(lines_of("restful_client").find("===>"), std::string::npos);
}

// An answer of `action` for client `key`, padded to exactly `size` bytes.
std::string sized_answer(const std::string& action, const std::string& key, std::size_t size) {
  const std::string head = R"({"action":")" + action + R"(","data":{"TimeStamp":")" + key +
                           R"(","processstep":"1","pad":")";
  const std::string tail = R"("}})";
  // The padding takes up what the key leaves over, so the total is exact for any key length.
  // `size` must be at least the length of head and tail together, or the unsigned subtraction
  // wraps.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct size_case {
  const char* action;
  std::size_t payload_size;
  std::size_t relayed_size;  // 0: dropped
};

// A payload may take 1 MiB; a text handed on must fit 1 MiB with its
// terminator. An openbox answer's text is its payload and 3 bytes more.
const size_case kSizes[] = {
    {"getconfig", 1024 * 1024, 1024 * 1024 - 30},
    {"getconfig", 1024 * 1024 + 1, 0},
    {"openbox", 1024 * 1024 - 4, 1024 * 1024 - 1},
    {"openbox", 1024 * 1024 - 3, 0},
};

TEST_F(Routing, PayloadsAndTextsPastTheirSizeLimitsAreDropped) {
  console_client& console = open_console();
  // A getconfig of 1 MiB loses 30 bytes: the 29 before its data value and the closing brace. One
  // byte more is refused for the payload's size, although its text would fit. For openbox the
  // action grows from 7 letters to 10, so 1 MiB - 4 becomes 1 MiB - 1, the longest text that
  // leaves room for a terminator.
  for (const size_case& c : kSizes) {
    SCOPED_TRACE(std::string(c.action) + " of " + std::to_string(c.payload_size));
    deliver(sized_answer(c.action, console.key, c.payload_size));
    deliver(with_key(kMarker, console.key));
    std::optional<std::string> frame = next_frame(console);
    ASSERT_TRUE(frame);
    // A relayed row yields two frames, the answer and then the marker; a dropped row yields the
    // marker alone. Comparing only the size keeps a megabyte of padding out of a failure message.
    if (c.relayed_size != 0) {
      EXPECT_EQ(frame->size(), c.relayed_size);
      frame = next_frame(console);
    }
    EXPECT_EQ(frame, with_key(kMarkerText, console.key));
  }
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // Fields are zero-padded with the largest unit first, so comparing two such strings as text
  // compares their times.
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST_F(Routing, AnyMessageHoldingTheHeartbeatTextIsRecordedAndNotRouted) {
  // Before the first heartbeat alive_mess holds two quote characters rather than nothing, while
  // the timestamp is empty.
  const alive_record start = alive_snapshot();
  EXPECT_EQ(start.alive_mess, "\"\"");
  EXPECT_EQ(start.alive_timestamp, "");
  EXPECT_EQ(start.mqtt_alive_cnt, 0);

  console_client& console = open_console();
  const std::string long_beat = R"({"action":"heartbeat","data":{"SerialNo":")" +
                                std::string(200, '7') + R"("}})";
  // The heartbeat text counts wherever it stands: the second beat would otherwise be a getconfig
  // for this very page, and the third is not JSON at all. The last is 245 bytes long, more than
  // the record keeps.
  const std::string beats[] = {
      R"({"action":"heartbeat","data":{"SerialNo":"2000100AABBCC"}})",
      with_key(R"({"action":"getconfig","data":{"TimeStamp":"@KEY","action":"heartbeat"}})",
               console.key),
      R"(not json "action":"heartbeat" at all)",
      long_beat,
  };
  g_uConfig.mqtt_debug = 1;  // heartbeats are not logged even then
  for (const std::string& beat : beats) {
    SCOPED_TRACE(beat);
    // Read on both sides of the delivery, so the recorded time must lie between the two even when
    // a second ticks over meanwhile.
    const std::string earliest = local_time_text();
    deliver(beat);
    const std::string latest = local_time_text();
    const alive_record alive = alive_snapshot();
    // The record keeps the first 127 bytes: of long_beat that is the 42-byte opening and 85 of the
    // sevens. The shorter beats are kept whole.
    EXPECT_EQ(alive.alive_mess, beat.substr(0, 127));
    // A beat sets the count to 5 instead of adding to it, or the second round would find 10.
    EXPECT_EQ(alive.mqtt_alive_cnt, 5);
    EXPECT_GE(alive.alive_timestamp, earliest);
    EXPECT_LE(alive.alive_timestamp, latest);
    EXPECT_TRUE(std::regex_match(alive.alive_timestamp,
                                 std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    deliver(with_key(kMarker, console.key));
    EXPECT_EQ(next_frame(console), with_key(kMarkerText, console.key));
  }
  EXPECT_EQ(lines_of("restful_client").find("heartbeat"), std::string::npos);
}

TEST_F(Routing, BoxAnswersMoveTheExchangeAndStillReachThePage) {
  console_client& console = open_console();
  deliver(with_key(
      R"({"action":"GetToken","data":{"Token":"","SerialNo":"S7","TimeStamp":"@KEY","processstep":"0"}})",
      console.key));
  ASSERT_TRUE(next_frame(console));
  // 255 is the step before any token has come. The page got its frame, but the serial number S7
  // sent along with the empty token is not taken over either.
  EXPECT_EQ(openbox_snapshot().cur_processstep, 255) << "an empty token changes nothing";
  EXPECT_EQ(openbox_snapshot().cur_serialno, "");

  deliver(with_key(
      R"({"action":"GetToken","data":{"Token":"tk1","SerialNo":"S7","TimeStamp":"@KEY","processstep":"0"}})",
      console.key));
  ASSERT_TRUE(next_frame(console));
  openbox_state state = openbox_snapshot();
  // With a token present the whole state moves together: the step arrives as the string "0" and is
  // kept as a number, and the count is set to 120.
  EXPECT_EQ(state.cur_processstep, 0);
  EXPECT_EQ(state.system_token, "tk1");
  EXPECT_EQ(state.cur_serialno, "S7");
  EXPECT_EQ(state.cur_token_cnt, 120);

  deliver(with_key(R"({"action":"openbox","data":{"TimeStamp":"@KEY","processstep":"1"}})",
                   console.key));
  ASSERT_TRUE(next_frame(console));
  state = openbox_snapshot();
  // This answer carries neither Token nor SerialNo, so only the step moves and the values from
  // GetToken must survive.
  EXPECT_EQ(state.cur_processstep, 1);
  EXPECT_EQ(state.system_token, "tk1");
  EXPECT_EQ(state.cur_serialno, "S7");
}

TEST_F(Routing, DebugLineShowsEveryOtherMessageWithSecretsMasked) {
  console_client& console = open_console();
  const std::string answer = with_key(
      R"({"action":"GetToken","data":{"Token":"s3cr3tTok","Password":"hunter2","TimeStamp":"@KEY","processstep":"0"}})",
      console.key);
  deliver(answer);
  ASSERT_TRUE(next_frame(console));
  EXPECT_EQ(lines_of("restful_client").find("Got mqtt incoming message"), std::string::npos)
      << "no debug line unless asked for";

  g_uConfig.mqtt_debug = 1;
  // The same answer again, now with debug on. The log read below covers both deliveries, so the
  // masking checks do too.
  deliver(answer);
  const std::optional<std::string> frame = next_frame(console);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find("s3cr3tTok"), std::string::npos) << "the page itself gets the token";

  const std::string log = lines_of("restful_client");
  const std::string debug_line = std::string("Got mqtt incoming message ") + kTopic + ": ";
  const std::size_t debug_at = log.find(debug_line);
  ASSERT_NE(debug_at, std::string::npos) << log;
  // Searched from the debug line onwards, so the "Websocket Send" line of the first delivery,
  // which names the same action, does not count.
  EXPECT_NE(log.find("\"action\":\"GetToken\"", debug_at), std::string::npos) << log;
  EXPECT_NE(log.find("Websocket Send : {\"action\":\"GetToken\""), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3tTok"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

struct rest_case {
  const char* name;
  const char* text;     // the device's "text", as JSON
  const char* restful;  // begins with '1'
  const char* reply;    // the body the caller receives
};

// The device's text becomes `data` with its JSON escapes intact, while TimeStamp and restful do
// not appear in the reply.
const rest_case kRestAnswers[] = {
    {"an ordinary text", "Reboot OK", "1",
     R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})"},
    {"restful only has to begin with 1", "Reboot OK", "10",
     R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})"},
    {"a text with quotes", R"(said \"no\")", "1",
     R"({"success":true,"data":"said \"no\"","action":"DeviceReboot"})"},
};

TEST_F(Routing, ARestAnswerIsTheChunkedReplyOfTheParkedRequestWhichThenCloses) {
  for (const rest_case& c : kRestAnswers) {
    SCOPED_TRACE(c.name);
    tcp::socket* client = nullptr;
    // Each row parks a request of its own, because the answer closes the connection.
    const std::string key = park_request(client, "/api/v1/DeviceReboot");
    deliver(rest_answer(key, c.text, c.restful));
    bool closed = false;
    EXPECT_EQ(read_to_close(*client, closed), chunked(c.reply));
    EXPECT_TRUE(closed);
    // The client may see the end before the daemon's side has handled the close, so the loop is
    // pumped until the entry is gone.
    EXPECT_TRUE(pump_until([&] { return !is_parked(key); })) << "the close removes the entry";
    const std::string log = lines_of("rest_dispatcher.cpp");
    EXPECT_NE(log.find(std::string("===> ") + c.reply + "\n"), std::string::npos) << log;
  }
}

TEST_F(Routing, AnAnswerArrivingBeforeTheRequestIsParkedStillReachesIt) {
  tcp::socket* client = nullptr;
  connect_http(client);
  // The test never learns the key: answer_at_once reads it from its buffer and sends the answer
  // itself, so there is no deliver call here.
  asio::write(*client, asio::buffer(std::string("GET /api/v1/DeviceALive HTTP/1.1\r\nHost: x\r\n\r\n")));
  bool closed = false;
  EXPECT_EQ(read_to_close(*client, closed),
            chunked(R"({"success":true,"data":"Alive OK","action":"DeviceALive"})"));
  EXPECT_TRUE(closed);
}

TEST_F(Routing, ARepeatedAnswerIsWrittenOnlyOnce) {
  tcp::socket* client = nullptr;
  const std::string key = park_request(client, "/api/v1/DeviceReboot");
  deliver(rest_answer(key, "first"));
  deliver(rest_answer(key, "second"));
  bool closed = false;
  // Both answers are in before the client reads. The whole stream up to the close is compared, so
  // anything written for the second would break the match.
  EXPECT_EQ(read_to_close(*client, closed),
            chunked(R"({"success":true,"data":"first","action":"DeviceReboot"})"));
  EXPECT_TRUE(closed);
}

TEST_F(Routing, AnAnswerForACallerThatHasGoneIsDroppedSilently) {
  tcp::socket* client = nullptr;
  const std::string key = park_request(client, "/api/v1/DeviceReboot");
  client->close();
  // The entry has to be gone before the answer is delivered; otherwise the answer would meet a
  // request that is still parked.
  ASSERT_TRUE(pump_until([&] { return !is_parked(key); }));
  deliver(rest_answer(key, "Reboot OK"));
  drain_posted();
  // A written reply is logged behind this arrow, so its absence shows that none was written.
  EXPECT_EQ(lines_of("rest_dispatcher.cpp").find("===>"), std::string::npos);
}

TEST_F(Routing, AConsolePageThatHasGoneGetsNothingAndOthersAreUnaffected) {
  console_client& gone = open_console();
  // `gone` is still used after this call, so the fixture must not move its existing clients when
  // it opens another.
  console_client& staying = open_console();
  const std::string gone_key = gone.key;
  // Closes the socket beneath the WebSocket without a close handshake, so the daemon has to notice
  // the loss by itself.
  gone.ws.socket().close();
  ASSERT_TRUE(pump_until([&] { return !console_pages().contains(gone_key); }));
  deliver(with_key(kMarker, gone_key));
  deliver(with_key(kMarker, staying.key));
  // Had the text for the closed page gone to this one, it would arrive first and hold the wrong
  // TimeStamp.
  EXPECT_EQ(next_frame(staying), with_key(kMarkerText, staying.key));
  EXPECT_EQ(lines_of("restful_client").find("Websocket Send : " + with_key(kMarkerText, gone_key)),
            std::string::npos);
}

}  // namespace
}  // namespace quenlix::test
