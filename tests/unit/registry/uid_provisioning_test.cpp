// UID provisioning: a device fetching its UID, the operator's checked
// exchange of two UIDs, the console's exchange and its UID list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/rest_dispatcher.h"
#include "registry/license_changes.h"
#include "registry/uid_provisioning.h"
#include "registry_fixture.h"
#include "runtime/logger.h"

namespace quenlix::test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;


// The replies are fragments whose braces do not balance, and the tests compare the whole text, so
// any change to wording, spacing or key order in a reply has to be made here too.
constexpr const char* kNoUid = R"({"UID":""},"action":"getTutkUID")";
constexpr const char* kContentError = R"("SerialNo/MAC/UID content error","action":"changeTutkUid")";
constexpr const char* kDecodeFail = R"("SerialNo/MAC/UID decode fail","action":"changeTutkUid")";
constexpr const char* kUidMismatch = R"("uid content fail","action":"changeTutkUid")";
constexpr const char* kExchanged = R"("UID exchange succeeded","action":"changeTutkUid")";
constexpr const char* kExchangeFailed = R"("UID exchange failed","action":"changeTutkUid")";

// A text of the form `prefix` + number whose TEA text holds a '+'.
std::string with_plus_in_tea_text(const std::string& prefix, int digits) {
  // Encrypts one candidate after another until a cipher text shows a '+', since which plain values
  // give one cannot be told beforehand.
  for (int n = 0; n < 10000; ++n) {
    std::string number = std::to_string(n);
    // Pads with zeros to a fixed width: prefix "00:11:22:33:", 5 digits and n = 42 give
    // "00:11:22:33:00042", 17 characters like a real MAC. `digits` must be at least 4, because n
    // reaches 9999 and the unsigned subtraction would wrap for a narrower width.
    std::string text = prefix + std::string(static_cast<std::size_t>(digits) - number.size(), '0') + number;
    if (TeaEncrypt(text).value().find('+') != std::string::npos) return text;
  }
  // An empty text means that no candidate had a '+'; callers must check for it before they
  // register the device.
  return {};
}

// The successful answer of gettutkuid. It takes the UID in its stored AES form, not the plain one.
std::string uid_reply(const std::string& stored_uid) {
  return "{\"UID\":\"" + stored_uid + "\"},\"action\":\"getTutkUID\"";
}

// Runs the provisioning calls against the scratch database of RegistryTest. Device requests are
// built from plain values here, and results are checked by reading the table directly through SQL,
// so a wrong reply and a wrong record show up separately.
class UidProvisioning : public RegistryTest {
 protected:
  // Calls a fixed-buffer REST function as the dispatcher does.
  template <class Function>
  int call(Function function, const std::string& params) {
    // Zeroed, so that a function that writes nothing leaves an empty text in out_ rather than
    // stray bytes.
    char buffer[kRestBufferSize] = {};
    const int result = function(buffer, params);
    // The parameters go in still percent-encoded; decoding them is part of what is tested.
    out_ = buffer;
    return result;
  }

  // The query of changeTutkUid for these plain values, each a TEA text.
  std::string change_params(const std::string& serial1, const std::string& mac1,
                            const std::string& uid1, const std::string& serial2,
                            const std::string& mac2, const std::string& uid2) {
    // The UIDs travel as TEA texts although the table keeps them as AES texts, so the function has
    // to convert before it can compare. The percent-encoding keeps a '+' in a cipher text from
    // arriving as a blank.
    return "SerialNo1=" + url_encode(tea(serial1)) + "&MAC1=" + url_encode(tea(mac1)) +
           "&UID1=" + url_encode(tea(uid1)) + "&SerialNo2=" + url_encode(tea(serial2)) +
           "&MAC2=" + url_encode(tea(mac2)) + "&UID2=" + url_encode(tea(uid2));
  }
  std::string good_change_params() {
    // Right only while the table is as add_two_devices() leaves it; after an exchange the same
    // query names outdated UIDs.
    return change_params(kSerial1, kMac1, kUid1, kSerial2, kMac2, kUid2);
  }

  void add_two_devices() {
    add_device(kSerial1, kMac1, kUid1);
    add_device(kSerial2, kMac2, kUid2);
  }
  // Compares the stored cipher texts, which works because the fixture's fixed key and IV give the
  // same AES text for the same UID. It would not notice an added record, so tests where one could
  // appear also check row_count().
  void expect_two_devices_unchanged() {
    EXPECT_EQ(stored_uid(kSerial1, kMac1), aes(kUid1));
    EXPECT_EQ(stored_uid(kSerial2, kMac2), aes(kUid2));
  }

  // The reply of the latest call(); the next call replaces it.
  std::string out_;
};

TEST_F(UidProvisioning, PlainRequestGetsTheStoredAesText) {
  add_two_devices();
  EXPECT_EQ(call(gettutkuid, std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1)), 0);
  EXPECT_EQ(out_, uid_reply(aes(kUid1)));
  // A UID of 20 characters fills two 16-byte AES blocks after padding, and the Base64 text of 32
  // bytes has 44 characters.
  EXPECT_EQ(aes(kUid1).size(), 44u);
}

// A device sends the TEA texts of its serial and MAC, which are the stored
// forms; a '+' it did not percent-encode arrives as a blank and still matches.
TEST_F(UidProvisioning, TeaRequestFindsTheRecordAlsoWithPlusTurnedToBlank) {
  const std::string serial = with_plus_in_tea_text("200010000", 4);
  const std::string mac = with_plus_in_tea_text("00:11:22:33:", 5);
  // Without a '+' in both cipher texts the unencoded request below would not exercise the blank at
  // all, so the test stops here.
  ASSERT_FALSE(serial.empty());
  ASSERT_FALSE(mac.empty());
  add_device(serial, mac, kUid1);
  const std::string encoded = "SerialNo=" + url_encode(tea(serial)) + "&MAC=" + url_encode(tea(mac));
  // Left unencoded on purpose: decoding the query turns each '+' into a blank, which the lookup
  // must undo to match the stored text.
  const std::string raw = "SerialNo=" + tea(serial) + "&MAC=" + tea(mac);
  for (const std::string& params : {encoded, raw}) {
    EXPECT_EQ(call(gettutkuid, params), 0) << params;
    EXPECT_EQ(out_, uid_reply(aes(kUid1))) << params;
  }
}

TEST_F(UidProvisioning, RequestsThatNameNoRegisteredDeviceGetAnEmptyUid) {
  add_two_devices();
  const std::string mac = url_encode(kMac1);
  // Missing, empty, overlong, undecodable and unknown values share one reply and one result, so a
  // device cannot tell from the answer which of them applied. In the mixed case both values belong
  // to device 1, but one is a TEA text and the other plain, and such a pair is not matched.
  const std::string cases[] = {
      "",
      std::string("SerialNo=") + kSerial1,
      "MAC=" + mac,
      "SerialNo=&MAC=" + mac,
      std::string("SerialNo=") + kSerial1 + "&MAC=" + std::string(64, 'M'),
      "SerialNo=" + std::string(64, '2') + "&MAC=" + mac,
      std::string("SerialNo=") + kSerial2 + "&MAC=" + mac,                   // unknown pair
      "SerialNo=" + url_encode(tea(kSerial1)) + "&MAC=" + mac,                // mixed forms
      "SerialNo=" + std::string(24, '!') + "&MAC=" + url_encode(tea(kMac1)),  // no Base64
      "SerialNo=" + std::string(24, 'A') + "&MAC=" + url_encode(tea(kMac1)),  // 18 bytes
      "SerialNo=" + url_encode(tea(kSerial1)) + "&MAC=%21%21%21%21",
      "SerialNo=" + url_encode(tea("2000100000009")) + "&MAC=" + url_encode(tea(kMac1)),
  };
  for (const std::string& params : cases) {
    EXPECT_EQ(call(gettutkuid, params), -1) << params;
    EXPECT_EQ(out_, kNoUid) << params;
  }
}

// Result and reply differ in meaning here: the call returns -1 because no plain UID comes out, yet
// the reply still carries the text stored in the record.
TEST_F(UidProvisioning, RegisteredDeviceWhoseUidDeciphersToNothingGetsItsStoredText) {
  add_device(kSerial1, kMac1, "");
  EXPECT_EQ(call(gettutkuid, std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1)),
            -1);
  EXPECT_EQ(out_, uid_reply(aes("")));
}

TEST_F(UidProvisioning, LookupLogsTheDeviceAndBothFormsOfItsUid) {
  add_two_devices();
  // The logger is given stdout, so the capture started next collects its lines; it is reset once
  // they are read, so that later tests do not log to the console.
  logger_initConsoleLogger(stdout);
  CaptureStdout();
  call(gettutkuid, std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1));
  call(gettutkuid, "SerialNo=" + url_encode(tea(kSerial2)) + "&MAC=" + url_encode(tea(kMac2)));
  const std::string log = GetCapturedStdout();
  logger_reset_for_test();

  // The serial is logged in the form opposite to the one received: the plain request shows the TEA
  // text, the TEA request the plain serial. MAC and UID are plain in both, followed by the UID's
  // stored AES text.
  const std::string lines[] = {
      "SerialNo : " + tea(kSerial1) + "\n", std::string("MAC : ") + kMac1 + "\n",
      std::string("UID : ") + kUid1 + "\n", "AES UID : " + aes(kUid1) + "\n",
      std::string("SerialNo : ") + kSerial2 + "\n", std::string("MAC : ") + kMac2 + "\n",
      std::string("UID : ") + kUid2 + "\n", "AES UID : " + aes(kUid2) + "\n",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    // Each search starts where the previous line was found, so the lines must come in this order,
    // though other log lines may stand between them.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "in\n" << log;
  }
}

TEST_F(UidProvisioning, ChangeWithBothCurrentUidsExchangesTheStoredTexts) {
  add_two_devices();
  EXPECT_EQ(call(changeTutkUidFun, good_change_params()), 0);
  EXPECT_EQ(out_, kExchanged);
  EXPECT_EQ(stored_uid(kSerial1, kMac1), aes(kUid2));
  EXPECT_EQ(stored_uid(kSerial2, kMac2), aes(kUid1));
  // An exchange rewrites the two existing records. A key built wrongly would miss them, and
  // license_db_update inserts a record for a pair it does not find, which this count would show.
  EXPECT_EQ(row_count(), 2);

  // Each device now fetches the other's former UID.
  EXPECT_EQ(call(gettutkuid, std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1)), 0);
  EXPECT_EQ(out_, uid_reply(aes(kUid2)));
  EXPECT_EQ(call(gettutkuid, std::string("SerialNo=") + kSerial2 + "&MAC=" + url_encode(kMac2)), 0);
  EXPECT_EQ(out_, uid_reply(aes(kUid1)));
}

TEST_F(UidProvisioning, ChangeWithMissingOrUndecodableFieldsChangesNothing) {
  add_two_devices();
  const char* names[] = {"SerialNo1", "MAC1", "UID1", "SerialNo2", "MAC2", "UID2"};
  const std::string good = good_change_params();
  struct change_case {
    std::string params;
    const char* reply;
  };
  // One empty query plus five variants for each of the six fields makes 31 cases. Every variant
  // spoils a single field and leaves the other five good, so the expected reply belongs to that
  // field alone.
  std::vector<change_case> cases = {{"", kContentError}};
  for (const char* name : names) {
    // The field taken away, emptied, made too long, or made undecodable.
    const std::string field = std::string(name) + "=";
    const std::size_t start = good.find(field);
    const std::size_t end = good.find('&', start);
    // UID2 is the last field and has no '&' after it, so `end` is npos there and `after` stays
    // empty.
    const std::string before = good.substr(0, start);
    const std::string after = end == std::string::npos ? "" : good.substr(end);
    // Overwrites the first letter of the name, so "MAC1=" becomes "XAC1=" and the field is missing
    // while the query keeps its length.
    cases.push_back({before + "X" + good.substr(start + 1), kContentError});
    cases.push_back({before + field + after, kContentError});
    cases.push_back({before + field + std::string(64, 'A') + after, kContentError});
    cases.push_back({before + field + std::string(24, '!') + after, kDecodeFail});
    // Valid Base64, but 12 characters give 9 bytes, which is not a whole number of TEA's 8-byte
    // blocks.
    cases.push_back({before + field + std::string(12, 'A') + after, kDecodeFail});  // 9 bytes
  }
  for (const change_case& c : cases) {
    EXPECT_EQ(call(changeTutkUidFun, c.params), -1) << c.params;
    EXPECT_EQ(out_, c.reply) << c.params;
  }
  // One check after the loop is enough, since a change made by any of the cases would still be
  // visible.
  expect_two_devices_unchanged();
}

TEST_F(UidProvisioning, ChangeWithoutProofOfBothCurrentUidsChangesNothing) {
  add_two_devices();
  // The third case names two UIDs that both exist, each given for the wrong device: a UID has to
  // be proved for its own device. An unknown device gets the same reply as a wrong UID.
  const std::string cases[] = {
      change_params(kSerial1, kMac1, "WRONGUIDWRONGUIDWRON", kSerial2, kMac2, kUid2),
      change_params(kSerial1, kMac1, kUid1, kSerial2, kMac2, "WRONGUIDWRONGUIDWRON"),
      change_params(kSerial1, kMac1, kUid2, kSerial2, kMac2, kUid1),  // each other's
      change_params("2000100000009", kMac1, "", kSerial2, kMac2, kUid2),  // device 1 unknown
      change_params(kSerial1, kMac1, kUid1, "2000100000009", kMac2, kUid2),  // device 2 unknown
  };
  for (const std::string& params : cases) {
    EXPECT_EQ(call(changeTutkUidFun, params), -1) << params;
    EXPECT_EQ(out_, kUidMismatch) << params;
  }
  expect_two_devices_unchanged();
  // An unknown serial must not have been registered on the way.
  EXPECT_EQ(row_count(), 2);
}

// Device 1's record is written first; when device 2's write then fails, the
// first must be undone too, or both devices would hold one UID.
TEST_F(UidProvisioning, ChangeWhoseSecondWriteFailsLeavesBothRecordsAsTheyWere) {
  add_two_devices();
  // The triggers compare the stored serial, so the TEA text is passed, not the plain one.
  fail_writes_of(tea(kSerial2));
  EXPECT_EQ(call(changeTutkUidFun, good_change_params()), -1);
  EXPECT_EQ(out_, kExchangeFailed);
  expect_two_devices_unchanged();
  // SQLite reports nonzero when no transaction is open. A savepoint left open by the failed
  // exchange would give 0 here, and later writes would stay uncommitted inside it.
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
}

TEST_F(UidProvisioning, ChangeThatCannotCommitLeavesBothRecordsAsTheyWere) {
  add_two_devices();
  {
    // Holds the write lock only within this block. The records are checked after its release, so
    // that an exchange left pending would also be noticed.
    writer_lock other(db_path(), db_);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(call(changeTutkUidFun, good_change_params()), -1);
  }
  EXPECT_EQ(out_, kExchangeFailed);
  expect_two_devices_unchanged();
}

TEST_F(UidProvisioning, SwitchExchangesTheUidsAndAnswersWithThePlainList) {
  add_two_devices();
  // Text already in the reply must survive, because switch_uid appends to it.
  std::string reply = "earlier;";
  EXPECT_EQ(switch_uid(std::string(kSerial1) + "," + kMac1 + "," + kUid1,
                       std::string(kSerial2) + "," + kMac2 + "," + kUid2, reply),
            0);
  // The message names the UIDs in the order the page sent them, whereas the list shows the table
  // after the exchange, with kUid2 now at device 1.
  EXPECT_EQ(reply, std::string("earlier;{\"action\":\"uidchange\",\"text\":\"") + kUid1 + " & " +
                       kUid2 + " Change OK\",\"data\":[[\"" + kSerial1 + "\",\"" + kMac1 +
                       "\",\"" + kUid2 + "\"],[\"" + kSerial2 + "\",\"" + kMac2 + "\",\"" + kUid1 +
                       "\"]]}");
}

// A page whose list is out of date (another page swapped or deleted one of
// the two since) must not exchange from it: that would give two devices one
// UID and lose another, or bring a deleted record back.
TEST_F(UidProvisioning, SwitchFromAnOutOfDateListChangesNothingAndSaysSo) {
  const std::string device1 = std::string(kSerial1) + "," + kMac1 + ",";
  const std::string device2 = std::string(kSerial2) + "," + kMac2 + ",";
  // In each case one of the two entries disagrees with the table and the other is right, so both
  // have to be checked before anything is written. These texts have three parts, even with the UID
  // empty, so they are refused with -1 and not with the -2 for malformed texts.
  const struct {
    const char* name;
    std::string id1;
    std::string id2;
  } cases[] = {
      {"first UID changed since", device1 + kUid2, device2 + kUid2},
      {"second UID changed since", device1 + kUid1, device2 + kUid1},
      {"first UID empty", device1, device2 + kUid2},
      {"first device not registered", "2000199999999," + std::string(kMac1) + "," + kUid1,
       device2 + kUid2},
      {"second device not registered", device1 + kUid1,
       std::string(kSerial2) + ",00:00:00:00:00:00," + kUid2},
  };
  add_two_devices();
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(switch_uid(c.id1, c.id2, reply), -1) << c.name;
    expect_two_devices_unchanged();
    EXPECT_EQ(row_count(), 2) << c.name;
    // The failure reply still carries a filled list, which lets the page replace its outdated one.
    EXPECT_NE(reply.find(" Change failed\",\"data\":[[\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Change OK"), std::string::npos) << c.name;
  }
}

// Pages that show the list hear of every exchange that changed the table,
// and of none that did not.
TEST_F(UidProvisioning, ExchangesThatChangeTheTableTellTheListener) {
  int told = 0;
  set_license_change_listener([&] { ++told; });
  // These rows go in directly through SQL, past the code that tells the listener, so the count is
  // still 0 afterwards.
  add_two_devices();
  const std::string id1 = std::string(kSerial1) + "," + kMac1 + ",";
  const std::string id2 = std::string(kSerial2) + "," + kMac2 + ",";
  std::string reply;
  EXPECT_EQ(switch_uid(id1 + kUid2, id2 + kUid1, reply), -1);  // stale
  EXPECT_EQ(told, 0);
  EXPECT_EQ(switch_uid(id1 + kUid1, id2 + kUid2, reply), 0);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(call(changeTutkUidFun, good_change_params()), -1);  // the UIDs moved
  EXPECT_EQ(told, 1);
  // Names the UIDs as the first exchange left them, so this one succeeds and puts both back where
  // they began.
  EXPECT_EQ(call(changeTutkUidFun, change_params(kSerial1, kMac1, kUid2, kSerial2, kMac2, kUid1)),
            0);
  EXPECT_EQ(told, 2);
  expect_two_devices_unchanged();
  // The listener outlives the test body unless it is removed, and it refers to the local `told`.
  set_license_change_listener({});
}

TEST_F(UidProvisioning, SwitchOfTextsThatAreNotThreeShortPartsChangesNothing) {
  add_two_devices();
  const std::string good = std::string(kSerial2) + "," + kMac2 + "," + kUid2;
  // Too few parts, too many, and a part of 64 characters. The result is -2 and the reply stays as
  // it was, without a list, unlike a refused exchange of well-formed texts.
  const std::string cases[] = {
      "",
      kSerial1,
      std::string(kSerial1) + "," + kMac1,
      std::string(kSerial1) + "," + kMac1 + "," + kUid1 + ",extra",
      std::string(kSerial1) + "," + kMac1 + "," + std::string(64, 'U'),
      std::string(64, 'S') + "," + kMac1 + "," + kUid1,
  };
  for (const std::string& id : cases) {
    // Tries the bad text in both positions, with the other one good, so that neither argument goes
    // unchecked.
    for (const bool first : {true, false}) {
      std::string reply = "earlier;";
      EXPECT_EQ(first ? switch_uid(id, good, reply) : switch_uid(good, id, reply), -2) << id;
      EXPECT_EQ(reply, "earlier;") << id;
    }
  }
  expect_two_devices_unchanged();
  EXPECT_EQ(row_count(), 2);
}

TEST_F(UidProvisioning, SwitchWhoseSecondWriteFailsLeavesBothRecordsAndSaysSo) {
  add_two_devices();
  fail_writes_of(tea(kSerial2));
  std::string reply;
  EXPECT_EQ(switch_uid(std::string(kSerial1) + "," + kMac1 + "," + kUid1,
                       std::string(kSerial2) + "," + kMac2 + "," + kUid2, reply),
            -1);
  expect_two_devices_unchanged();
  // The list shows the original UIDs although device 1's record had been written first, so the
  // undo must come before the list is read.
  EXPECT_EQ(reply, std::string("{\"action\":\"uidchange\",\"text\":\"") + kUid1 + " & " + kUid2 +
                       " Change failed\",\"data\":[[\"" + kSerial1 + "\",\"" + kMac1 + "\",\"" +
                       kUid1 + "\"],[\"" + kSerial2 + "\",\"" + kMac2 + "\",\"" + kUid2 + "\"]]}");
}

TEST_F(UidProvisioning, UidListIsThePlainListing) {
  std::string out;
  EXPECT_EQ(uid_list(out), 1);
  EXPECT_EQ(out, "[]");
  add_device(kSerial1, kMac1, kUid1);
  // Emptied so that the second comparison sees a single listing and not the "[]" from before.
  out.clear();
  uid_list(out);
  EXPECT_EQ(out, std::string("[[\"") + kSerial1 + "\",\"" + kMac1 + "\",\"" + kUid1 + "\"]]");
}

}  // namespace
}  // namespace quenlix::test
