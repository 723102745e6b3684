// A scratch identity database as s_ldb_handle, with the deployment's cipher
// settings, for the registry's unit tests.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "url_text.h"
#include "cipher/cipher.h"
#include "registry/license_db.h"
#include "runtime/config.h"
#include "scratch_dir.h"

namespace quenlix::test {

// Two devices the suites register, and the UIDs they are given.
inline constexpr const char* kSerial1 = "2000100000001";
inline constexpr const char* kSerial2 = "2000100000002";
inline constexpr const char* kMac1 = "00:11:22:33:44:01";
inline constexpr const char* kMac2 = "00:11:22:33:44:02";
inline constexpr const char* kUid1 = "ABCDEFGHIJKLMNOPQRS1";
inline constexpr const char* kUid2 = "ABCDEFGHIJKLMNOPQRS2";


class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(g_uConfig.tea_key, "48#613bzWE52pQx?mr");
    std::strcpy(g_uConfig.tea_delta_text, "0x61C88647");
    g_uConfig.tea_delta = 0x61C88647;
    std::strcpy(g_uConfig.aes_key, "5702864139105723");
    std::strcpy(g_uConfig.aes_iv, "6071930518246390");
    s_ldb_handle = license_db_open(db_path().c_str());
    ASSERT_TRUE(s_ldb_handle);
    db_ = s_ldb_handle.get();
  }
  void TearDown() override { s_ldb_handle.reset(); }

  std::string db_path() const { return scratch_.file("locallicense.db"); }

  static std::string tea(std::string_view plain) { return TeaEncrypt(plain).value(); }
  static std::string aes(std::string_view plain) { return AesEncrypt(plain).value(); }

  // Registers a device from its plain values, in stored form, straight
  // through SQL.
  void add_device(std::string_view serial, std::string_view mac, std::string_view uid) {
    add_stored(tea(serial), tea(mac), aes(uid));
  }
  void add_stored(const std::string& serial, const std::string& mac, const std::string& uid) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO licensetb (SerialNo,MAC,UID) VALUES (?,?,?)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, mac.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, uid.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }

  // The stored UID of the device with these plain values, read straight
  // through SQL; "<none>" when it has no record.
  std::string stored_uid(std::string_view serial, std::string_view mac) const {
    return stored_uid_of(tea(serial), tea(mac));
  }
  std::string stored_uid_of(const std::string& serial, const std::string& mac) const {
    sqlite3_stmt* statement = nullptr;
    std::string uid = "<none>";
    if (sqlite3_prepare_v2(db_, "SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?", -1,
                           &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, mac.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        uid = text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(statement);
    return uid;
  }

  int row_count() const {
    sqlite3_stmt* statement = nullptr;
    int count = -1;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM licensetb", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }

  // Makes every write to the record with stored serial `serial` fail, as a
  // full disk or an I/O error would.
  void fail_writes_of(const std::string& serial) {
    exec("CREATE TRIGGER fail_update BEFORE UPDATE ON licensetb WHEN NEW.SerialNo = '" + serial +
         "' BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
    exec("CREATE TRIGGER fail_insert BEFORE INSERT ON licensetb WHEN NEW.SerialNo = '" + serial +
         "' BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
  }

  scratch_dir scratch_;
  sqlite3* db_ = nullptr;
};

// A second connection to the database that holds a read transaction while it
// lives, as an operator's backup reading the file does.
class reader_lock {
 public:
  explicit reader_lock(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    held_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM licensetb;", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  }
  ~reader_lock() {
    sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  reader_lock(const reader_lock&) = delete;
  reader_lock& operator=(const reader_lock&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// A second connection to the database that holds the write lock while it
// lives, as another process writing the file does: the daemon's connection
// cannot write then. Its busy wait is turned off for the while, so that the
// write fails at once rather than after the daemon's timeout.
class writer_lock {
 public:
  writer_lock(const std::string& path, sqlite3* waiting) : waiting_(waiting) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(waiting_, 0);
  }
  ~writer_lock() {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    sqlite3_busy_timeout(waiting_, kLicenseBusyTimeoutMs);
  }
  writer_lock(const writer_lock&) = delete;
  writer_lock& operator=(const writer_lock&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3* waiting_;  // the daemon's connection
  bool held_ = false;
};

}  // namespace quenlix::test
