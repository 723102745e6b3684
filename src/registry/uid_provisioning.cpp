#include "registry/uid_provisioning.h"

#include <array>
#include <functional>
#include <optional>

#include "cipher/cipher.h"
#include "registry/license_changes.h"
#include "registry/license_db.h"
#include "registry/rest_support.h"
#include "runtime/log_escape.h"
#include "runtime/json_text.h"

using registry_detail::kFieldSize;
using registry_detail::kLookupSource;
using registry_detail::kRestSource;
using registry_detail::read_field;

namespace {

// Devices send plain serial numbers of 13 characters; a longer one than this
// is a TEA text.
constexpr std::size_t kPlainSerialLimit = 20;

constexpr std::string_view kNoUid = "{\"UID\":\"\"},\"action\":\"getTutkUID\"";
constexpr std::string_view kContentError =
    "\"SerialNo/MAC/UID content error\",\"action\":\"changeTutkUid\"";
constexpr std::string_view kDecodeFail =
    "\"SerialNo/MAC/UID decode fail\",\"action\":\"changeTutkUid\"";
constexpr std::string_view kUidMismatch = "\"uid content fail\",\"action\":\"changeTutkUid\"";
constexpr std::string_view kExchanged = "\"UID exchange succeeded\",\"action\":\"changeTutkUid\"";
constexpr std::string_view kExchangeFailed = "\"UID exchange failed\",\"action\":\"changeTutkUid\"";

// The stored UID of (serial, mac), stored forms, or "" when there is no such
// record. `found` tells which.
std::string stored_uid(const std::string& serial, const std::string& mac, bool* found = nullptr) {
  char uid[kLicenseFieldSize] = "";
  const bool hit =
      license_db_queryField(uid, s_ldb_handle.get(), serial.c_str(), mac.c_str(), "UID") == 0;
  if (found != nullptr) *found = hit;
  return hit ? std::string(uid) : std::string();
}

// The plain UID of a stored one, "" when it does not decipher. Repairs
// `stored` in place.
std::string plain_uid(std::string& stored) { return AesDecrypt(stored).value_or(std::string()); }

// Device 1 gets `uid_for_1`, device 2 `uid_for_2`, all stored forms, inside
// one savepoint, once `still_current` has confirmed within it that both
// records hold what the caller believes they hold (read in the same
// transaction as the writes, so no other connection's write slips in
// between). A refusal, a failure of either write, or of the commit, leaves
// both records as they were, so no two devices ever share a UID.
enum class exchange_result { done, stale, failed };
exchange_result exchange_uids(const std::string& serial1, const std::string& mac1,
                              const std::string& uid_for_1, const std::string& serial2,
                              const std::string& mac2, const std::string& uid_for_2,
                              const std::function<bool()>& still_current) {
  sqlite3* db = s_ldb_handle.get();
  license_db_savepoint exchange(db);
  if (!exchange.open()) return exchange_result::failed;
  if (!still_current()) return exchange_result::stale;
  std::string discarded;
  const bool written =
      license_db_update(discarded, db, serial1.c_str(), mac1.c_str(), uid_for_1.c_str()) >= 0 &&
      license_db_update(discarded, db, serial2.c_str(), mac2.c_str(), uid_for_2.c_str()) >= 0;
  return written && exchange.commit() ? exchange_result::done : exchange_result::failed;
}

// True when the record (serial, mac), stored forms, exists and its UID
// deciphers to `plain`.
bool holds_uid(const std::string& serial, const std::string& mac, const std::string& plain) {
  bool found = false;
  std::string stored = stored_uid(serial, mac, &found);
  return found && plain_uid(stored) == plain;
}

// One device of a switchuid request: serial, MAC and UID.
using device_parts = std::array<std::string, 3>;

// Splits "serial,MAC,UID". Exactly three parts of at most 63 characters, or
// nothing: a malformed text must not turn into a record.
std::optional<device_parts> split_device(std::string_view text) {
  device_parts parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t comma = text.find(',', start);
    const bool last = i + 1 == parts.size();
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    const std::string_view part =
        text.substr(start, last ? std::string_view::npos : comma - start);
    if (part.size() >= kFieldSize) return std::nullopt;
    parts[i] = part;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

int gettutkuid(char* out, std::string_view params) {
  char serial_no[kFieldSize];
  char mac[kFieldSize];
  if (!read_field(params, "SerialNo", serial_no) || !read_field(params, "MAC", mac)) {
    rest_write(out, kNoUid);
    return -1;
  }
  return gettutkuidproc(out, serial_no, mac);
}

int gettutkuidproc(char* out, std::string serial_no, std::string mac) {
  std::string stored_serial;
  std::string stored_mac;
  if (serial_no.size() > kPlainSerialLimit) {
    // TEA form: the device's texts, once repaired, are the stored forms.
    const std::optional<std::string> plain_serial = tea_decode_field(serial_no);
    const std::optional<std::string> plain_mac =
        plain_serial ? tea_decode_field(mac) : std::nullopt;
    if (!plain_serial || !plain_mac) {
      rest_write(out, kNoUid);
      return -1;
    }
    stored_serial = serial_no;
    stored_mac = mac;
    LOG_FROM(kRestSource, "SerialNo : %s\n", log_escape(*plain_serial).c_str());
    LOG_FROM(kRestSource, "MAC : %s\n", log_escape(*plain_mac).c_str());
  } else {
    const std::optional<std::string> serial_text = TeaEncrypt(serial_no);
    const std::optional<std::string> mac_text = TeaEncrypt(mac);
    if (!serial_text || !mac_text) {
      rest_write(out, kNoUid);
      return -1;
    }
    stored_serial = *serial_text;
    stored_mac = *mac_text;
    LOG_FROM(kRestSource, "SerialNo : %s\n", stored_serial.c_str());
    LOG_FROM(kRestSource, "MAC : %s\n", log_escape(mac).c_str());
  }

  bool found = false;
  std::string uid = stored_uid(stored_serial, stored_mac, &found);
  const std::string plain = found ? plain_uid(uid) : std::string();
  LOG_FROM(kLookupSource, "UID : %s\n", log_escape(plain).c_str());

  // The device receives the AES text and deciphers it itself.
  std::string reply = "{\"UID\":\"";
  json_escape_append(reply, uid);
  reply += "\"},\"action\":\"getTutkUID\"";
  rest_write(out, reply);
  if (plain.empty()) return -1;
  LOG_FROM(kLookupSource, "AES UID : %s\n", uid.c_str());
  return 0;
}

int changeTutkUidFun(char* out, std::string_view params) {
  static constexpr const char* kNames[] = {"SerialNo1", "MAC1", "UID1",
                                           "SerialNo2", "MAC2", "UID2"};
  std::array<std::string, 6> fields;  // repaired TEA texts, in kNames order
  std::array<std::string, 6> plain;   // their plain texts
  for (std::size_t i = 0; i < fields.size(); ++i) {
    char buffer[kFieldSize];
    if (!read_field(params, kNames[i], buffer)) {
      rest_write(out, kContentError);
      return -1;
    }
    fields[i] = buffer;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string> decoded = tea_decode_field(fields[i]);
    if (!decoded) {
      rest_write(out, kDecodeFail);
      return -1;
    }
    plain[i] = std::move(*decoded);
  }
  const std::string& serial1 = fields[0];
  const std::string& mac1 = fields[1];
  const std::string& serial2 = fields[3];
  const std::string& mac2 = fields[4];

  // The caller proves it knows both current UIDs; they are read again
  // inside the exchange's savepoint, so they are still the current ones when
  // the records change.
  std::string stored1;
  std::string stored2;
  std::string current1;
  std::string current2;
  bool found2 = false;
  const auto read_current = [&] {
    stored1 = stored_uid(serial1, mac1);
    stored2 = stored_uid(serial2, mac2, &found2);
    current1 = plain_uid(stored1);
    current2 = plain_uid(stored2);
    return found2 && !current1.empty() && !current2.empty() && current1 == plain[2] &&
           current2 == plain[5];
  };
  if (!read_current()) {
    rest_write(out, kUidMismatch);
    return -1;
  }
  LOG_FROM(kRestSource, "UID1:%s, UID2:%s\n", current1.c_str(), current2.c_str());

  // The stored texts move as they are; nothing is enciphered again. The
  // check inside the savepoint reads the same records again: should they
  // have changed since, nothing is written.
  const std::string for1 = stored2;
  const std::string for2 = stored1;
  switch (exchange_uids(serial1, mac1, for1, serial2, mac2, for2,
                        [&] { return read_current() && stored1 == for2 && stored2 == for1; })) {
    case exchange_result::done:
      break;
    case exchange_result::stale:
      rest_write(out, kUidMismatch);
      return -1;
    case exchange_result::failed:
      rest_write(out, kExchangeFailed);
      return -1;
  }
  license_table_changed();
  rest_write(out, kExchanged);
  return 0;
}

int switch_uid(std::string_view id1, std::string_view id2, std::string& reply) {
  const std::optional<device_parts> device1 = split_device(id1);
  const std::optional<device_parts> device2 = split_device(id2);
  if (!device1 || !device2) return -2;
  const auto& [serial1, mac1, uid1] = *device1;
  const auto& [serial2, mac2, uid2] = *device2;

  const std::optional<std::string> stored_serial1 = TeaEncrypt(serial1);
  const std::optional<std::string> stored_mac1 = TeaEncrypt(mac1);
  const std::optional<std::string> stored_uid1 = AesEncrypt(uid1);
  const std::optional<std::string> stored_serial2 = TeaEncrypt(serial2);
  const std::optional<std::string> stored_mac2 = TeaEncrypt(mac2);
  const std::optional<std::string> stored_uid2 = AesEncrypt(uid2);
  // The page sends the UIDs its list shows; both records must still hold
  // them. A list that is out of date (another page swapped one of the two
  // since) changes nothing: exchanging from it would give two devices one
  // UID and lose another.
  const bool exchanged =
      stored_serial1 && stored_mac1 && stored_uid1 && stored_serial2 && stored_mac2 &&
      stored_uid2 &&
      exchange_uids(*stored_serial1, *stored_mac1, *stored_uid2, *stored_serial2, *stored_mac2,
                    *stored_uid1,
                    [&] {
                      return holds_uid(*stored_serial1, *stored_mac1, uid1) &&
                             holds_uid(*stored_serial2, *stored_mac2, uid2);
                    }) == exchange_result::done;
  if (exchanged) license_table_changed();

  reply += "{\"action\":\"uidchange\",\"text\":\"";
  json_escape_append(reply, uid1);
  reply += " & ";
  json_escape_append(reply, uid2);
  reply += exchanged ? " Change OK\",\"data\":" : " Change failed\",\"data\":";
  license_db_queryall(reply, s_ldb_handle.get(), 1);
  reply += '}';
  return exchanged ? 0 : -1;
}

int uid_list(std::string& out) {
  return license_db_queryall(out, s_ldb_handle.get(), 1);
}

int uid_list(block_text& out) {
  return license_db_queryall(out, s_ldb_handle.get(), 1);
}
