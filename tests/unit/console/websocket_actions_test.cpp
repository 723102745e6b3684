// The action dispatcher: what each frame answers, publishes and logs.
#include "console/websocket_actions.h"

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "console/answer_waits.h"
#include "console/websocket_clients.h"
#include "certs/pem_update.h"
#include "console_fixture.h"
#include "devicelink/mqtt_link.h"
#include "devicelink/openbox.h"
#include "registry/uid_provisioning.h"

namespace quenlix::test {
namespace {

// Passed to run_console_action() as the client's key. It comes back as "TimeStamp" in the
// published frames, with renewuid as the exception: its frame carries the serial number alone.
constexpr const char* kKey = "127.0.0.1:50123";
// Answer to a frame from which no action can be read: the member is missing or null, the JSON is
// an array, or the text is no JSON. The wording stays the same whatever the frame was about.
constexpr const char* kNoAction =
    "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update fail!\"}";
// getSystem's notice. It goes back with the link up or down and even with an empty id, as long as
// both id and mac are present in the data.
constexpr const char* kListing = "{\"action\":\"showoutput\",\"text\":\"Start get DBbackup List\"}";
// The reply to stoplinkdevice holds a single space as its token, while the greeting built from the
// same idle state has an empty one. The two texts must not be merged into one constant.
constexpr const char* kStopped = "{\"ProcessStep\":\"255\",\"Token\":\" \",\"SerialNo\":\"\"}";

// A box-opening exchange under way with box "BOX7" and token "TK9".
void start_exchange() { openbox_token_answer("TK9", "BOX7", "1"); }

// One row of the dispatcher table. The defaults describe a quiet frame with the link up: result 0,
// no reply, nothing published. Leaving out .reply or .publishes therefore still asserts something,
// namely that there was none, whereas leaving out .logged or .not_logged checks nothing.
struct frame_case {
  const char* name = "";
  std::string payload{};
  bool link_up = true;
  bool exchange = false;  // a box-opening exchange is under way
  int result = 0;
  std::string reply{};
  std::vector<published> publishes{};
  std::vector<std::string> logged{};      // lines the log holds
  std::vector<std::string> not_logged{};  // texts the log must not hold
};

// Failures name the case, not its bytes.
void PrintTo(const frame_case& c, std::ostream* out) { *out << c.name; }

// Results read as -1 for an empty payload, 0 for nothing to send back and 1 for a reply, which may
// be empty: renewuid without mac gives 1 and "". The target serial comes from different places:
// "id" in data for renewuid and getSystem, "SerialNo" next to the action for reboot and its like,
// "SerialNo" in data for gettoken, and the running exchange for openbox and the device queries.
// Designated initializers have to follow the order of frame_case's members.
const frame_case kFrames[] = {
    {.name = "HeartbeatIsAnsweredWithSilenceAndNotLogged",
     .payload = R"({"action":"heartbeat","data":{}})",
     .result = 0,
     .not_logged = {"heartbeat"}},
    {.name = "EmptyPayloadSendsNothing", .payload = "", .result = -1},
    {.name = "FrameWithoutActionGetsTheFixedFailure",
     .payload = R"({"data":{"id":"X"}})",
     .result = 1,
     .reply = kNoAction,
     .logged = {"read websocket data: {\"data\":{\"id\":\"X\"}}\n"},
     .not_logged = {"===>"}},
    {.name = "TextThatIsNoJsonGetsTheFixedFailure",
     .payload = "hello there",
     .result = 1,
     .reply = kNoAction,
     .logged = {"read websocket data: hello there\n"}},
    {.name = "JsonThatIsNoObjectGetsTheFixedFailure",
     .payload = R"(["action","reboot"])",
     .result = 1,
     .reply = kNoAction},
    {.name = "NullActionGetsTheFixedFailure",
     .payload = R"({"action":null,"data":{}})",
     .result = 1,
     .reply = kNoAction},
    {.name = "ActionsCompareCaseSensitively",
     .payload = R"({"action":"Reboot","SerialNo":"SN0000000001","data":{}})",
     .result = 0,
     .logged = {"===>  action : Reboot, data : {}\n"},
     .not_logged = {"====>>"}},
    {.name = "UnknownActionGetsNoReply",
     .payload = R"({"action":"updateapk","data":{}})",
     .result = 0},

    {.name = "RenewuidPublishesWithoutTimeStamp",
     .payload = R"({"action":"renewuid","data":{"id":"SN0000000001","mac":"00:11","uid":"U1"}})",
     .result = 1,
     .reply = kRenewed,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"renewuid\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\"}}"}},
     .logged = {"===>  action : renewuid, data : "
                "{\"id\":\"SN0000000001\",\"mac\":\"00:11\",\"uid\":\"U1\"}\n"}},
    {.name = "RenewuidWithTheLinkDownStillReplies",
     .payload = R"({"action":"renewuid","data":{"id":"SN0000000001","mac":"00:11"}})",
     .link_up = false,
     .result = 1,
     .reply = kRenewed},
    {.name = "RenewuidWithoutMacSendsAnEmptyFrame",
     .payload = R"({"action":"renewuid","data":{"id":"SN0000000001","uid":"U1"}})",
     .result = 1,
     .reply = ""},
    {.name = "GetSystemPublishesWithTheClientKey",
     .payload = R"({"action":"getSystem","data":{"id":"SN0000000001","mac":"00:11"}})",
     .result = 1,
     .reply = kListing,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"getSystem\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}}},
    {.name = "GetSystemWithTheLinkDownStillReplies",
     .payload = R"({"action":"getSystem","data":{"id":"SN0000000001","mac":"00:11"}})",
     .link_up = false,
     .result = 1,
     .reply = kListing},
    {.name = "GetSystemWithOnlyIdSendsAnEmptyFrame",
     .payload = R"({"action":"getSystem","data":{"id":"SN0000000001"}})",
     .result = 1,
     .reply = ""},
    {.name = "GetSystemWithEmptyIdPublishesNothing",
     .payload = R"({"action":"getSystem","data":{"id":"","mac":"00:11"}})",
     .result = 1,
     .reply = kListing},

    {.name = "DBrestoreFileTakesSerialNextToActionAndFileFromData",
     .payload =
         R"({"action":"DBrestoreFile","SerialNo":"SN0000000001","data":{"file":"C1/a.zip"}})",
     .result = 0,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"DBrestoreFile\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"file\":\"C1/a.zip\",\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"====>> DBrestoreFile, SerialNo:SN0000000001\n"}},
    {.name = "DBrestoreFileWithoutFileDoesNothing",
     .payload = R"({"action":"DBrestoreFile","SerialNo":"SN0000000001","data":{}})",
     .result = 0,
     .not_logged = {"====>>"}},
    {.name = "DBrestoreFileEscapesTheFileName",
     .payload =
         R"({"action":"DBrestoreFile","SerialNo":"SN0000000001","data":{"file":"C1/a\"b.zip"}})",
     .result = 0,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"DBrestoreFile\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"file\":\"C1/a\\\"b.zip\",\"TimeStamp\":\"127.0.0.1:50123\"}}"}}},
    {.name = "NotifyCloudCmsPublishes",
     .payload = R"({"action":"NotifyCloudCms","SerialNo":"SN0000000001","data":{}})",
     .result = 0,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"NotifyCloudCms\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"====>> NotifyCloudCms, SerialNo:SN0000000001\n"}},
    {.name = "NotifySyncDBPublishes",
     .payload = R"({"action":"NotifySyncDB","SerialNo":"SN0000000001","data":{}})",
     .result = 0,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"NotifySyncDB\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"====>> NotifySyncDB, SerialNo:SN0000000001\n"}},
    {.name = "RebootPublishes",
     .payload = R"({"action":"reboot","SerialNo":"SN0000000001","data":{}})",
     .result = 0,
     .publishes = {{"SN0000000001",
                    "{\"action\":\"reboot\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"====>> reboot, SerialNo:SN0000000001\n"}},
    {.name = "RebootWithTheLinkDownLogsButPublishesNothing",
     .payload = R"({"action":"reboot","SerialNo":"SN0000000001","data":{}})",
     .link_up = false,
     .result = 0,
     .logged = {"====>> reboot, SerialNo:SN0000000001\n"}},
    {.name = "RebootWithSerialInsideDataDoesNothing",
     .payload = R"({"action":"reboot","data":{"SerialNo":"SN0000000001"}})",
     .result = 0,
     .not_logged = {"====>>"}},
    {.name = "RebootToAWildcardTopicPublishesNothing",
     .payload = R"({"action":"reboot","SerialNo":"SN#","data":{}})",
     .result = 0,
     .logged = {"====>> reboot, SerialNo:SN#\n"}},
    {.name = "GettokenPublishesGetTokenToTheBox",
     .payload = R"({"action":"gettoken","data":{"SerialNo":"BOX1"}})",
     .result = 0,
     .publishes = {{"BOX1",
                    "{\"action\":\"GetToken\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"====>> gettoken, SerialNo:BOX1\n"}},
    {.name = "DataSentAsAJsonStringIsReadAsItsText",
     .payload = R"({"action":"gettoken","data":"{\"SerialNo\":\"BOX2\"}"})",
     .result = 0,
     .publishes = {{"BOX2",
                    "{\"action\":\"GetToken\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\"}}"}},
     .logged = {"===>  action : gettoken, data : {\"SerialNo\":\"BOX2\"}\n"}},

    {.name = "StoplinkdeviceRepliesIdle",
     .payload = R"({"action":"stoplinkdevice","data":{}})",
     .exchange = true,
     .result = 1,
     .reply = kStopped,
     .logged = {"====>> stoplinkdevice\n"}},
    {.name = "OpenboxWithoutAnExchangePublishesNothing",
     .payload =
         R"({"action":"openbox","data":{"Account":"dealer","Password":"pw1234","MSubtype":"0"}})",
     .result = 0,
     .logged = {"====>> openbox\n"}},
    {.name = "OpenboxGoesToTheBoxWithItsToken",
     .payload =
         R"({"action":"openbox","data":{"Account":"dealer","Password":"pw1234","MSubtype":"1"}})",
     .exchange = true,
     .result = 0,
     .publishes = {{"BOX7",
                    "{\"action\":\"openbox\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\",\"Account\":\"dealer\",\"Password\":"
                    "\"pw1234\",\"MSubtype\":\"1\",\"Token\":\"TK9\"}}"}}},
    {.name = "OpenboxLogsNoPassword",
     .payload =
         R"({"action":"openbox","data":{"Account":"dealer","Password":"pw1234","MSubtype":"0"}})",
     .exchange = true,
     .result = 0,
     .publishes = {{"BOX7",
                    "{\"action\":\"openbox\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\",\"Account\":\"dealer\",\"Password\":"
                    "\"pw1234\",\"MSubtype\":\"0\",\"Token\":\"TK9\"}}"}},
     .logged = {"read websocket data: {\"action\":\"openbox\",\"data\":{\"Account\":\"dealer\","
                "\"Password\":\"****\",\"MSubtype\":\"0\"}}\n",
                "===>  action : openbox, data : {\"Account\":\"dealer\",\"Password\":\"****\","
                "\"MSubtype\":\"0\"}\n"},
     .not_logged = {"pw1234"}},
    {.name = "OpenboxWithoutMSubtypeDoesNothing",
     .payload = R"({"action":"openbox","data":{"Account":"dealer","Password":"pw1234"}})",
     .exchange = true,
     .result = 0,
     .not_logged = {"====>>"}},
    {.name = "ReportdeviceinfoGoesToTheBox",
     .payload = R"({"action":"reportdeviceinfo","data":{}})",
     .exchange = true,
     .result = 0,
     .publishes = {{"BOX7",
                    "{\"action\":\"reportdeviceinfo\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\",\"Token\":\"TK9\"}}"}},
     .logged = {"====>> reportdeviceinfo\n"}},
    {.name = "GetdeviceinfoGoesToTheBox",
     .payload = R"({"action":"getdeviceinfo"})",
     .exchange = true,
     .result = 0,
     .publishes = {{"BOX7",
                    "{\"action\":\"getdeviceinfo\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\",\"Token\":\"TK9\"}}"}},
     .logged = {"====>> getdeviceinfo\n"}},
    {.name = "GetcalllistGoesToTheBox",
     .payload = R"({"action":"getcalllist","data":{}})",
     .exchange = true,
     .result = 0,
     .publishes = {{"BOX7",
                    "{\"action\":\"getcalllist\",\"data\":{\"SerialNo\":\"20001A1B2C3D4\","
                    "\"TimeStamp\":\"127.0.0.1:50123\",\"Token\":\"TK9\"}}"}},
     .logged = {"====>> getcalllist\n"}},
    {.name = "GetcalllistWithoutAnExchangeLogsButPublishesNothing",
     .payload = R"({"action":"getcalllist","data":{}})",
     .result = 0,
     .logged = {"====>> getcalllist\n"}},
    {.name = "SwitchuidWithoutId2DoesNothing",
     .payload = R"({"action":"switchuid","data":{"id1":"SN1,M1,U1"}})",
     .result = 0},
    {.name = "SwitchuidWithTooFewPartsDoesNothing",
     .payload = R"({"action":"switchuid","data":{"id1":"SN1,M1","id2":"SN2,M2,U2"}})",
     .result = 0},
};

// Joins the shared fixture with the row as parameter. SetUp() runs anew for each row, so the log,
// the recorded frames and the exchange start empty and rows can be moved or run alone.
class Dispatch : public ConsoleTest, public testing::WithParamInterface<frame_case> {};

// Runs one frame through the dispatcher and compares all its visible effects: return value, reply,
// published frames and log.
TEST_P(Dispatch, AnswersPublishesAndLogsAsTheRowSays) {
  const frame_case& frame = GetParam();
  // Has to come here, in the test body, because SetUp() has just put the flag back to false.
  g_link_up = frame.link_up;
  // Gives the box commands a target: with the exchange under way, getcalllist goes to topic "BOX7"
  // with token "TK9"; without it the command is logged but nothing is published.
  if (frame.exchange) start_exchange();

  std::string reply;
  // The result and the reply are checked apart, since a result of 1 does not imply any text.
  EXPECT_EQ(run_console_action(frame.payload, reply, kKey), frame.result);
  // The string starts empty, so a row without .reply also shows that the dispatcher wrote nothing
  // into it.
  EXPECT_EQ(reply, frame.reply);
  // Compares the whole list, so an additional frame, a wrong order or a wrong topic fails as well.
  // For example, reboot to "SN#" must leave it empty, as "#" is an MQTT wildcard and cannot stand
  // in a topic that is published to.
  EXPECT_EQ(g_published, frame.publishes);
  // Read once, after the action has run, so that every check below looks at the same text.
  const std::string log = log_text();
  // Plain substring search: the expected lines carry their closing newline, which pins the end of
  // the line, but their order in the log is not checked.
  for (const std::string& line : frame.logged) EXPECT_NE(log.find(line), std::string::npos) << log;
  // These are fragments rather than lines. "====>>" shows that a command was turned away before
  // its own log line, and "pw1234" that the password appears nowhere in the log, neither in the
  // raw frame nor in the parsed data.
  for (const std::string& text : frame.not_logged) {
    EXPECT_EQ(log.find(text), std::string::npos) << log;
  }
  // Stricter than .not_logged: an empty payload and a heartbeat must leave the log without a
  // single byte. Any row whose payload contains the word "heartbeat" falls under this rule.
  if (frame.payload.empty() || frame.payload.find("heartbeat") != std::string::npos) {
    EXPECT_EQ(log, "");
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores, or GoogleTest refuses the suite.
INSTANTIATE_TEST_SUITE_P(Frames, Dispatch, testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// For actions whose check needs files, stored identities, exchange state or several frames in a
// row, which a frame_case cannot express.
class Actions : public ConsoleTest {};

// The certificate sets' actions head the action table: a frame naming one
// runs that set's update, and an action that merely looks like one runs
// nothing.
TEST_F(Actions, ACertificateSetsActionRunsItsUpdate) {
  // Declared before cwd and so destroyed after it: the directory outlives the working_dir that was
  // built on its path. The relative paths below are meant to land here.
  scratch_dir store;
  working_dir cwd{store.path()};
  // The result is dereferenced at once, so the name must be one that find_pem_set() knows. The
  // same name is the action in the frame below.
  const pem_set& set = *find_pem_set("updatemkepem");
  std::filesystem::create_directories("web/file");
  std::filesystem::create_directories("web/pem/mosli_Kelmo");
  write_text("quenlix.ini", "");
  // Each upload gets a certificate header followed by its own file name, so the contents differ
  // from file to file.
  for (const pem_file& file : set.files()) {
    write_text(upload_path(file), "-----BEGIN CERTIFICATE-----\n" + std::string(file.upload) + "\n");
  }
  std::string reply;
  EXPECT_EQ(run_console_action("{\"action\":\"updatemkepem\",\"data\":{}}", reply, "10.0.0.1:5000"),
            1);
  EXPECT_EQ(reply, pem_success_reply(set));
  // The success reply alone would not show that files were written, so each published path is
  // looked up on disk.
  for (const pem_file& file : set.files()) EXPECT_TRUE(std::filesystem::exists(file.published));

  // The string still holds the success reply of the first frame and would spoil the check for
  // silence.
  reply.clear();
  // The trailing space makes this a different action: names are compared whole, without trimming.
  // It matches nothing and gives 0, like any unknown action.
  EXPECT_EQ(run_console_action("{\"action\":\"updatemkepem \"}", reply, "10.0.0.1:5000"), 0);
  EXPECT_EQ(reply, "");
}

// Stopping must clear the shared exchange state and not merely answer the page that asked.
TEST_F(Actions, StoplinkdeviceEndsTheExchange) {
  start_exchange();
  std::string reply;
  ASSERT_EQ(run_console_action(R"({"action":"stoplinkdevice","data":{}})", reply, kKey), 1);
  // Taken after the stop. Step 255 with an empty token and serial is the idle state.
  const openbox_state state = openbox_snapshot();
  EXPECT_EQ(state.cur_processstep, 255);
  EXPECT_EQ(state.system_token, "");
  EXPECT_EQ(state.cur_serialno, "");
  // The greeting for the next page is built from the cleared state, hence the empty token here
  // against the single space in the reply kStopped.
  EXPECT_EQ(openbox_greeting(), "{\"ProcessStep\":\"255\",\"Token\":\"\",\"SerialNo\":\"\"}");
}

// Seeds two identities, swaps their UIDs with one frame and checks both the answer and the list
// asked for afterwards.
TEST_F(Actions, SwitchuidExchangesAndAnswersWithTheNewList) {
  // Serial and MAC are stored through TeaEncrypt() and the UID through AesEncrypt(), with the keys
  // SetUp() put into g_uConfig. The frame and the lists below use the plain values.
  for (const auto& [serial, mac, uid] :
       {std::array<const char*, 3>{"SN0000000001", "M1", "UIDA"},
        std::array<const char*, 3>{"SN0000000002", "M2", "UIDB"}}) {
    std::string discarded;
    // The encrypted strings are temporaries. They live until the end of the full expression, so
    // the c_str() pointers stay valid for the duration of the call but must not be kept beyond it.
    ASSERT_EQ(license_db_update(discarded, s_ldb_handle.get(), TeaEncrypt(serial)->c_str(),
                                TeaEncrypt(mac)->c_str(), AesEncrypt(uid)->c_str()),
              0);
  }
  std::string reply;
  // id1 and id2 each hold "serial,mac,uid" as one comma-separated string. With id2 missing, or
  // with only two parts in id1, the table rows above expect 0 and no reply.
  ASSERT_EQ(
      run_console_action(
          R"({"action":"switchuid","data":{"id1":"SN0000000001,M1,UIDA","id2":"SN0000000002,M2,UIDB"}})",
          reply, kKey),
      1);
  // Serial and MAC stay where they were and only the UIDs change places: SN0000000001 had UIDA and
  // now has UIDB. The text names the UIDs in the order of the request.
  EXPECT_EQ(reply,
            "{\"action\":\"uidchange\",\"text\":\"UIDA & UIDB Change OK\",\"data\":"
            "[[\"SN0000000001\",\"M1\",\"UIDB\"],[\"SN0000000002\",\"M2\",\"UIDA\"]]}");
  // Asks for the list again, independently of the reply, to show that the swap outlasts the
  // action.
  std::string list;
  uid_list(list);
  EXPECT_EQ(list, "[[\"SN0000000001\",\"M1\",\"UIDB\"],[\"SN0000000002\",\"M2\",\"UIDA\"]]");
}

// Before the daemon has a broker link nothing can be published: the console
// uses the device link's own state.
TEST_F(Actions, NothingIsPublishedBeforeTheBrokerLinkExists) {
  // Takes the recording link out and puts back the one SetUp() saved. TearDown() installs the same
  // link once more, which changes nothing.
  set_console_link_for_test(real_link_);
  EXPECT_FALSE(mqtt_link_usable());
  EXPECT_FALSE(console_link().usable());
  std::string reply;
  // A reboot over a missing link gives 0 and no text here, because no answer timeout is set. The
  // next test shows the other case.
  EXPECT_EQ(
      run_console_action(R"({"action":"reboot","SerialNo":"SN0000000001","data":{}})", reply, kKey),
      0);
  // renewuid answers with its notice regardless of the link, so the page cannot tell from it
  // whether the device was reached.
  EXPECT_EQ(run_console_action(R"({"action":"renewuid","data":{"id":"SN0000000001","mac":"M"}})",
                             reply, kKey),
            1);
  EXPECT_EQ(reply, kRenewed);
  EXPECT_TRUE(g_published.empty());
}

// With DeviceAnswerTimeout set, a command that waits for its device's answer
// says at once that the link is down, in place of any notice of its own; a
// command that waits for nothing (renewuid carries no page key) does not.
TEST_F(Actions, WaitingCommandSaysTheLinkIsDownWhenTheTimeoutIsSet) {
  // Any reboot or getSystem below now counts as waiting for its device. The setting lives in the
  // global configuration, which SetUp() does not reset for this field.
  g_uConfig.device_answer_timeout = 2;
  g_link_up = false;
  // The notice is passed on as a C string through data(), which relies on its text ending with a
  // null character.
  const struct {
    const char* frame;
    const char* reply;
  } cases[] = {
      {R"({"action":"reboot","SerialNo":"SN0000000001","data":{}})", kDeviceLinkDownNotice.data()},
      {R"({"action":"getSystem","data":{"id":"SN0000000001","mac":"M"}})",
       kDeviceLinkDownNotice.data()},
      {R"({"action":"renewuid","data":{"id":"SN0000000001","mac":"M"}})", kRenewed},
  };
  // All three give 1, including reboot, which gives 0 over a dead link when no timeout is set.
  // getSystem's usual notice is replaced, while renewuid keeps its own.
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(run_console_action(c.frame, reply, kKey), 1) << c.frame;
    EXPECT_EQ(reply, c.reply) << c.frame;
  }
  // With the link up the command goes out and its answer is waited for.
  g_link_up = true;
  // A fresh string for the second half, where the link is up and reboot is back to result 0.
  std::string reply;
  EXPECT_EQ(run_console_action(R"({"action":"reboot","SerialNo":"SN0000000001","data":{}})", reply,
                               kKey),
            0);
  // The command that went out has left one wait behind, filed under the client's key.
  EXPECT_EQ(console_waits().size(), 1u);
  // Ends the wait the way an answer for this client would. It also leaves the shared list of waits
  // empty for the tests that follow.
  console_waits().answered(kKey);
  EXPECT_EQ(console_waits().size(), 0u);
  // Must be undone by hand, or later tests in the same process would get the link-down notice. The
  // checks above are all EXPECT, so a failing one still lets this line run.
  g_uConfig.device_answer_timeout = 0;
}

}  // namespace
}  // namespace quenlix::test
