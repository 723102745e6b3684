// The identity registry over REST with the real daemon: a batch import from
// an ini file in its working directory, the listing, query and delete, the
// devices' UID lookup and the operator's exchange, and bad requests.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "url_text.h"
#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "http_client.h"
#include "registry_daemon.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// The serial numbers have 13 characters and the UIDs 20. kSerial2 is in no import file here: the
// Registry tests ask for it where a lookup must fail, and only the old-database test stores a
// device under it. Adding it to an import file would break those failure checks.
constexpr const char* kSerial1 = "2000100000001";
constexpr const char* kSerial2 = "2000100000002";
constexpr const char* kMac1 = "00:11:22:33:44:01";
constexpr const char* kMac2 = "00:11:22:33:44:02";
constexpr const char* kMac3 = "00:11:22:33:44:03";
constexpr const char* kUid1 = "ABCDEFGHIJKLMNOPQRS1";
constexpr const char* kUid3 = "ABCDEFGHIJKLMNOPQRS3";


// Stored forms as a provisioning tool makes them, with the deployment's
// cipher settings (the daemon runs with the defaults too).
std::string tea(std::string_view plain) { return TeaEncrypt(plain).value(); }
// Expected replies are built by encrypting the plain text again and comparing, so the tests rely
// on equal plain text giving equal cipher text on every call.
std::string aes(std::string_view plain) { return AesEncrypt(plain).value(); }

// A 20-character UID whose AES text holds a '+' after its first character.
std::string uid_with_plus_in_aes_text() {
  // Sixteen letters plus a four-digit number keep each candidate at 20 characters. The search
  // starts at position 1, so a '+' in first place does not count by itself: with_blanks would turn
  // it into a blank right behind the '=' of the import line.
  for (int n = 1000; n < 9999; ++n) {
    std::string uid = "ABCDEFGHIJKLMNOP" + std::to_string(n);
    if (aes(uid).find('+', 1) != std::string::npos) return uid;
  }
  // An empty result means that no candidate qualified. SetUp asserts against it, so the '+' checks
  // cannot pass without a '+' to test.
  return {};
}

// A 13-character serial number whose TEA text holds a '+'.
std::string serial_with_plus_in_tea_text() {
  // Nine fixed digits plus four give 13 characters, from 2000100001000 up to 2000100009998. None
  // of them can equal kSerial1 or kSerial2, so the third device always gets a section of its own
  // in the import file.
  for (int n = 1000; n < 9999; ++n) {
    std::string serial = "200010000" + std::to_string(n);
    if (tea(serial).find('+') != std::string::npos) return serial;
  }
  return {};
}

// Works on its own copy and does to a text what form decoding does to an unescaped '+' in a URL.
// The import has to undo it before the text can be decrypted.
std::string with_blanks(std::string text) {
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  return text;
}

// The values go in without JSON escaping, so this serves only texts that hold no quotes or
// backslashes.
std::string triple(const std::string& serial, const std::string& mac, const std::string& uid) {
  return "[\"" + serial + "\",\"" + mac + "\",\"" + uid + "\"]";
}

// A refusal keeps the same shape with an empty UID, so a device finds data.UID in both replies.
// Callers pass "" together with false.
std::string uid_body(bool success, const std::string& stored_uid) {
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"data\":{\"UID\":\"" +
         stored_uid + "\"},\"action\":\"getTutkUID\"}";
}

class Registry : public testing::Test {
 protected:
  // The two searched values are checked before the daemon starts. A failed ASSERT here skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    harness_ = registry_daemon();
    uid2_ = uid_with_plus_in_aes_text();
    serial3_ = serial_with_plus_in_tea_text();
    ASSERT_FALSE(uid2_.empty());
    ASSERT_FALSE(serial3_.empty());
    ASSERT_TRUE(harness_->start());
  }
  // No request may have brought the daemon down or made it complain.
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, so the pointer is checked before it is used.
    if (!harness_) return;
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  // The body of GET `target`, de-chunked; "<no reply>" when none came.
  std::string get(const std::string& target) {
    // A missing reply becomes a text that equals no expected body. The comparison then fails with
    // a readable message, where reading the body of an empty result would not be valid.
    auto reply = http_get(target);
    return reply ? reply->body : "<no reply>";
  }

  // Two plain UIDs and, for device 2, an AES text whose '+' became blanks.
  void write_import_file(const std::string& name) {
    // Two sections make three devices: kSerial1 with kMac1 and kMac2, and serial3_ with kMac3. An
    // import that takes everything therefore counts 3. The name may contain a directory, which
    // must exist before the call.
    write_text(harness_->workdir() / name,
               std::string("; first batch\n[") + kSerial1 + "]\n" + kMac1 + "=" + kUid1 + "\n" +
                   kMac2 + "=" + with_blanks(aes(uid2_)) + "\n[" + serial3_ + "]\n" + kMac3 +
                   "=" + kUid3 + "\n");
  }

  std::string import(const std::string& name) {
    return get("/api/v1/batchUpdatelicense?FileName=" + url_encode(name));
  }

  // The arguments go into the URL as they are. The caller chooses whether to encode them, and the
  // '+' checks below depend on being able to send a text both ways.
  std::string get_uid(const std::string& serial, const std::string& mac) {
    return get("/api/v1/getTutkUID?SerialNo=" + serial + "&MAC=" + mac);
  }

  // Rows of the daemon's database file.
  int rows_in_database() {
    // The qualified name is needed: inside the class the member hides the free function of the
    // same name, and an unqualified call would find only the member, which takes no argument.
    return quenlix::test::rows_in_database(harness_->workdir() / "locallicense.db");
  }

  // Created in SetUp and not in a constructor, where an ASSERT could not be used. Each test gets a
  // new fixture object and with it a harness of its own.
  std::unique_ptr<daemon_harness> harness_;
  std::string uid2_;
  std::string serial3_;
};

// A pattern is needed because the elapsed time differs from run to run. For a count of 3 the body
// must end with "Update Data":"3","usetime":"12 ms"}} or the like. regex_match covers the whole
// body, so additional text fails too.
bool is_import_body(const std::string& body, int count) {
  return std::regex_match(
      body, std::regex(R"(\{"success":true,"data":\{"message":"successfully batch Update license",)"
                       R"("Update Data":")" +
                       std::to_string(count) + R"(","usetime":"\d+ ms"\}\})"));
}

TEST_F(Registry, ImportedDevicesAreListedQueriedFetchedAndDeleted) {
  write_import_file("licence.ini");
  std::string body = import("licence.ini");
  EXPECT_TRUE(is_import_body(body, 3)) << body;
  // Importing the same file again must count 0, as its three devices are already stored.
  body = import("licence.ini");
  EXPECT_TRUE(is_import_body(body, 0)) << body;
  EXPECT_TRUE(harness_->wait_for_stdout("batchUpdatelicenseFun Start....\n"));
  // Both runs print the same Start line, so only the counts 3 and 0 in the Exit lines tell them
  // apart.
  EXPECT_TRUE(harness_->wait_for_stdout("batchUpdatelicenseFun Exit, Update Data : 3, Time : "));
  EXPECT_TRUE(harness_->wait_for_stdout("batchUpdatelicenseFun Exit, Update Data : 0, Time : "));
  // Still three after two imports: the second one added no duplicate rows.
  EXPECT_EQ(rows_in_database(), 3);

  // The default listing is in plain form and in the order of the file. Finding uid2_ here shows
  // that the blanks in its AES text became '+' again, since the damaged text would not decrypt to
  // it.
  EXPECT_EQ(get("/api/v1/licenseQueryall"),
            "{\"success\":true,\"data\":[" + triple(kSerial1, kMac1, kUid1) + "," +
                triple(kSerial1, kMac2, uid2_) + "," + triple(serial3_, kMac3, kUid3) + "]}");
  // Type=0 lists the stored forms: TEA texts for serial number and MAC, AES texts for the UID. A
  // UID imported in plain form is thus encrypted on the way in, while device 2 keeps the AES text
  // it came with.
  EXPECT_EQ(get("/api/v1/licenseQueryall?Type=0"),
            "{\"success\":true,\"data\":[" + triple(tea(kSerial1), tea(kMac1), aes(kUid1)) + "," +
                triple(tea(kSerial1), tea(kMac2), aes(uid2_)) + "," +
                triple(tea(serial3_), tea(kMac3), aes(kUid3)) + "]}");

  // A query for one pair answers with an object of named members inside the array, unlike the
  // listing with its arrays of three.
  EXPECT_EQ(get(std::string("/api/v1/licenseQuery?SerialNo=") + kSerial1 + "&MAC=" + kMac2),
            std::string("{\"success\":true,\"data\":[{\"SerialNo\":\"") + kSerial1 +
                "\",\"MAC\":\"" + kMac2 + "\",\"UID\":\"" + uid2_ + "\"}]}");
  EXPECT_EQ(get(std::string("/api/v1/licenseQuery?SerialNo=") + kSerial2 + "&MAC=" + kMac2),
            "{\"success\":false,\"data\":[]}");

  // A device gets its AES text, asking in plain form or with its TEA texts,
  // even when their '+' arrive as blanks.
  EXPECT_EQ(get_uid(kSerial1, kMac2), uid_body(true, aes(uid2_)));
  // serial3_ was picked because its TEA text holds a '+'. Encoded, it arrives intact; in the next
  // call it is sent raw and arrives as a blank. Both must find the same row.
  EXPECT_EQ(get_uid(url_encode(tea(serial3_)), url_encode(tea(kMac3))), uid_body(true, aes(kUid3)));
  EXPECT_EQ(get_uid(tea(serial3_), tea(kMac3)), uid_body(true, aes(kUid3)));
  EXPECT_EQ(get_uid(kSerial2, kMac1), uid_body(false, ""));

  // The same target is sent twice. The first call removes the row and the second must report
  // failure, because nothing is left to delete.
  const std::string delete_target =
      std::string("/api/v1/licenseDelete?SerialNo=") + kSerial1 + "&MAC=" + kMac1;
  EXPECT_EQ(get(delete_target), "{\"success\":true,\"data\":\"successfully deleted\"}");
  EXPECT_TRUE(harness_->wait_for_stdout("===>>>> 101 1 \n"));
  EXPECT_EQ(get(delete_target), "{\"success\":false,\"data\":\"Delete failed\"}");
  EXPECT_EQ(get_uid(kSerial1, kMac1), uid_body(false, ""));
  // Three imported rows less the deleted one. The delete took kMac1 only and left kMac2 under the
  // same serial number.
  EXPECT_EQ(rows_in_database(), 2);
}

TEST_F(Registry, ChangeTutkUidSwapsTheUidsOfTwoDevicesThatProveTheirCurrentOnes) {
  write_import_file("licence.ini");
  ASSERT_TRUE(is_import_body(import("licence.ini"), 3));
  // Every value travels as a URL-encoded TEA text, the UIDs too, although they are stored as AES
  // texts. The arguments are the UIDs claimed for device 1 and device 3, in that order.
  auto change = [&](const std::string& uid1, const std::string& uid3) {
    return get("/api/v1/changeTutkUid?SerialNo1=" + url_encode(tea(kSerial1)) +
               "&MAC1=" + url_encode(tea(kMac1)) + "&UID1=" + url_encode(tea(uid1)) +
               "&SerialNo2=" + url_encode(tea(serial3_)) + "&MAC2=" + url_encode(tea(kMac3)) +
               "&UID2=" + url_encode(tea(uid3)));
  };
  // Each device claims the UID of the other, so neither proof holds. The exchange must be refused,
  // and the lookup after it shows device 1 still with kUid1.
  EXPECT_EQ(change(kUid3, kUid1),
            "{\"success\":false,\"data\":\"uid content fail\",\"action\":\"changeTutkUid\"}");
  EXPECT_EQ(get_uid(kSerial1, kMac1), uid_body(true, aes(kUid1)));

  // With the true current UIDs the exchange goes through, and the two lookups below come back
  // crossed: kUid3 for the first device and kUid1 for the third.
  EXPECT_EQ(change(kUid1, kUid3),
            "{\"success\":true,\"data\":\"UID exchange succeeded\",\"action\":\"changeTutkUid\"}");
  EXPECT_EQ(get_uid(kSerial1, kMac1), uid_body(true, aes(kUid3)));
  EXPECT_EQ(get_uid(serial3_, kMac3), uid_body(true, aes(kUid1)));
}

TEST_F(Registry, BadRequestsGetTheirFailureReplies) {
  // The content of this file is valid, and the same content is reached through the link and in the
  // subdirectory. A refusal of those names therefore comes from what they name and not from a
  // parse error.
  write_import_file("licence.ini");
  fs::create_symlink(harness_->workdir() / "licence.ini", harness_->workdir() / "link.ini");
  // The directory has to exist before write_import_file puts a file in it, and it serves as a case
  // itself: a name that is no regular file.
  fs::create_directory(harness_->workdir() / "imports");
  write_import_file("imports/inner.ini");

  struct bad_request {
    std::string target;
    std::string body;
  };
  // A missing, empty or 128-character file name gives "Parameter error"; other refused names come
  // back decoded in a "not found" reply, so imports%2Finner.ini is answered as imports/inner.ini.
  // The listing stands after the import cases, so its empty array also shows that none of them
  // stored a device.
  const bad_request cases[] = {
      {"/api/v1/batchUpdatelicense", R"({"success":false,"data":"Parameter error"})"},
      {"/api/v1/batchUpdatelicense?FileName=", R"({"success":false,"data":"Parameter error"})"},
      {"/api/v1/batchUpdatelicense?FileName=" + std::string(128, 'n'),
       R"({"success":false,"data":"Parameter error"})"},
      {"/api/v1/batchUpdatelicense?FileName=imports",
       R"({"success":false,"data":"license file (imports)not found"})"},
      {"/api/v1/batchUpdatelicense?FileName=link.ini",
       R"({"success":false,"data":"license file (link.ini)not found"})"},
      {"/api/v1/batchUpdatelicense?FileName=imports%2Finner.ini",
       R"({"success":false,"data":"license file (imports/inner.ini)not found"})"},
      {"/api/v1/batchUpdatelicense?FileName=..%2Fdaemon%2Flicence.ini",
       R"({"success":false,"data":"license file (../daemon/licence.ini)not found"})"},
      {"/api/v1/batchUpdatelicense?FileName=quenlix.ini",
       R"({"success":false,"data":"license file (quenlix.ini)not found"})"},
      {"/api/v1/licenseQueryall", R"({"success":true,"data":[]})"},
      {"/api/v1/licenseQuery?SerialNo=2000100000001",
       R"({"success":false,"data":"Parameter error"})"},
      {"/api/v1/licenseDelete?MAC=00:11:22:33:44:01",
       R"({"success":false,"data":"Parameter error"})"},
      {"/api/v1/getTutkUID", uid_body(false, "")},
      {"/api/v1/getTutkUID?SerialNo=" + std::string(24, '!') + "&MAC=x", uid_body(false, "")},
      {"/api/v1/changeTutkUid?SerialNo1=x",
       R"({"success":false,"data":"SerialNo/MAC/UID content error","action":"changeTutkUid"})"},
      {"/api/v1/changeTutkUid?SerialNo1=!!!!&MAC1=x&UID1=x&SerialNo2=x&MAC2=x&UID2=x",
       R"({"success":false,"data":"SerialNo/MAC/UID decode fail","action":"changeTutkUid"})"},
  };
  // EXPECT lets the loop go on after a mismatch, and the printed target tells which case failed.
  for (const bad_request& c : cases) {
    EXPECT_EQ(get(c.target), c.body) << c.target;
  }
  EXPECT_EQ(rows_in_database(), 0);
}

// A daemon that logs to a file of its working directory, rotated at 4 KiB
// with two backups: every file it keeps there is one a client could name.
class RegistryOwnFiles : public testing::Test {
 protected:
  // The limit of 4096 bytes lets a modest number of small requests fill the log and bring about
  // the first backup, which the test needs as a real file to ask for.
  void SetUp() override {
    harness_options options;
    options.quenlix_conf =
        "logger=file\nlogger.file.filename=quenlix.log\nlogger.file.maxFileSize=4096\n"
        "logger.file.maxBackupFiles=2\n";
    harness_ = registry_daemon(options);
    ASSERT_TRUE(harness_->start());
  }
  void TearDown() override {
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  std::string get(const std::string& target) {
    auto reply = http_get(target);
    return reply ? reply->body : "<no reply>";
  }
  fs::path workdir() const { return harness_->workdir(); }

  std::unique_ptr<daemon_harness> harness_;
};

// A client has a serial number with line breaks logged, hoping for a log
// line "[S1]" and one "M1=...", and then asks for the log as a licence
// file. The line stays one line, and no file of the daemon's is imported.
TEST_F(RegistryOwnFiles, AnImportRefusesEveryFileOfTheDaemonAndTheForgedLineStaysOneLine) {
  // %0A decodes to a line break, so the serial number is S1, [S1] and M1=EVIL on three lines.
  // Written raw, the log would hold a section and an entry in the form of a licence file. Finding
  // "checksum" shows that the request was served normally.
  EXPECT_NE(get("/api/v1/getIosPemChecksum?SerialNo=S1%0A%5BS1%5D%0AM1%3DEVIL").find("checksum"),
            std::string::npos);
  // Enough requests for the log to have rotated into its first backup.
  ASSERT_TRUE(wait_until([&] {
    get("/api/v1/getIosPemChecksum?SerialNo=2000100000001");
    // Each poll sends one more request before it looks, so the waiting itself makes the log grow
    // until it rotates. Polling stops at the first backup, before the early lines could be pushed
    // out of the two that are kept.
    return fs::exists(workdir() / "quenlix.log.1");
  }));
  std::string log;
  // Oldest file first, so the joined text reads in the order it was written. The line in question
  // may have moved to a backup by now, so looking in the current file alone could miss it.
  for (const char* name : {"quenlix.log.2", "quenlix.log.1", "quenlix.log"}) {
    if (fs::exists(workdir() / name)) log += read_text(workdir() / name);
  }
  // The doubled backslash stands for two characters in the log, a backslash and an n. Only the
  // last \n is a real line break. The two checks after it make sure that no line begins with the
  // forged section or entry.
  EXPECT_NE(log.find("SerialNo : S1\\n[S1]\\nM1=EVIL\n"), std::string::npos);
  EXPECT_EQ(log.find("\n[S1]"), std::string::npos);
  EXPECT_EQ(log.find("\nM1=EVIL"), std::string::npos);

  // Other names for the same files, and what is no regular file.
  fs::create_hard_link(workdir() / "quenlix.ini", workdir() / "settings.ini");
  // A hard link is the same file under another name, so a refusal that only compared names would
  // let settings.ini and notes.ini through.
  fs::create_hard_link(workdir() / "quenlix.log", workdir() / "notes.ini");
  // Nobody opens this pipe for writing, and an ordinary blocking open for reading would wait for a
  // writer. The request has to be answered all the same.
  ASSERT_EQ(mkfifo((workdir() / "pipe.ini").c_str(), 0600), 0);
  std::vector<std::string> refused = {"quenlix.ini", "quenlix.conf", "quenlix.log",
                                      "quenlix.log.1", "locallicense.db", "settings.ini",
                                      "notes.ini", "pipe.ini"};
  // SQLite keeps these files beside the database only in some states. They are added when present,
  // as a missing file would get the same reply and prove nothing.
  for (const char* journal : {"locallicense.db-wal", "locallicense.db-shm"}) {
    if (fs::exists(workdir() / journal)) refused.emplace_back(journal);
  }
  for (const std::string& name : refused) {
    EXPECT_EQ(get("/api/v1/batchUpdatelicense?FileName=" + name),
              "{\"success\":false,\"data\":\"license file (" + name + ")not found\"}")
        << name;
  }
  EXPECT_EQ(get("/api/v1/licenseQueryall"), R"({"success":true,"data":[]})");

  // A licence file of the operator's own is still imported.
  write_text(workdir() / "licence.ini",
             "[2000100000001]\n00:11:22:33:44:01=ABCDEFGHIJKLMNOPQRS1\n");
  EXPECT_NE(get("/api/v1/batchUpdatelicense?FileName=licence.ini").find("\"success\":true"),
            std::string::npos);
}

// A database left by a daemon that made the table without its index.
class RegistryOldDatabase : public testing::Test {
 protected:
  // The daemon is not started here: the test first has to put the old table into the database
  // file.
  void SetUp() override {
    harness_ = registry_daemon();
  }
  void TearDown() override {
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  std::string db_path() const { return (harness_->workdir() / "locallicense.db").string(); }

  // Runs `sql` on the database file with a connection of the test's own.
  bool exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file when there is none, which is how the old database comes into
    // being before the daemon runs. The && keeps the statement from running on a failed open, and
    // the handle is closed in either case.
    const bool done = sqlite3_open(db_path().c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
  }

  // The CREATE statement of the index on the pair; "" when there is none.
  std::string pair_index_sql() {
    sqlite3* db = nullptr;
    std::string sql;
    // Opened read-only, so that looking for the index can neither create nor change the database.
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT sql FROM sqlite_master WHERE type='index' AND "
                             "tbl_name='licensetb' AND name='licensetb_serial_mac_uid'",
                             -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        // The text belongs to the statement and is gone once that is finalized, so it is copied
        // into the string first.
        sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      // Finalizing a null statement does nothing, so this also covers a failed prepare.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return sql;
  }

  std::unique_ptr<daemon_harness> harness_;
};

TEST_F(RegistryOldDatabase, GetsTheIndexAtStartAndItsDevicesStillGetTheirUids) {
  struct device {
    const char* serial;
    const char* mac;
    const char* uid;
  };
  // Serial number kSerial1 and UID kUid1 each occur twice, so a lookup that matched on the serial
  // number alone could return the wrong UID.
  const device devices[] = {
      {kSerial1, kMac1, kUid1}, {kSerial1, kMac2, kUid3}, {kSerial2, kMac3, kUid1}};
  std::string rows;
  for (const device& d : devices) {
    // The comma goes before each row except the first, giving (..),(..),(..) as a VALUES list
    // wants it.
    rows += std::string(rows.empty() ? "" : ",") + "('" + tea(d.serial) + "','" + tea(d.mac) +
            "','" + aes(d.uid) + "')";
  }
  ASSERT_TRUE(exec("CREATE TABLE licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) DEFAULT "
                   "'', UID TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');"
                   "INSERT INTO licensetb (SerialNo,MAC,UID) VALUES " + rows + ";"));
  // Without this check, the one after the start would not prove that the daemon made the index.
  ASSERT_EQ(pair_index_sql(), "");

  ASSERT_TRUE(harness_->start());
  // SQLite keeps the text of the CREATE statement, so this compares the index name and the order
  // of its columns as well as its presence.
  EXPECT_EQ(pair_index_sql(),
            "CREATE INDEX licensetb_serial_mac_uid ON licensetb(SerialNo, MAC, UID)");
  for (const device& d : devices) {
    const auto reply = http_get(std::string("/api/v1/getTutkUID?SerialNo=") + d.serial +
                                "&MAC=" + d.mac);
    ASSERT_TRUE(reply) << d.serial << " " << d.mac;
    EXPECT_EQ(reply->body, uid_body(true, aes(d.uid))) << d.serial << " " << d.mac;
  }
  // Both halves are stored, but in different rows: kSerial2 goes with kMac3, and kMac1 with
  // kSerial1. The pair as such must be unknown.
  const auto unknown =
      http_get(std::string("/api/v1/getTutkUID?SerialNo=") + kSerial2 + "&MAC=" + kMac1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, uid_body(false, ""));
}

}  // namespace
}  // namespace quenlix::test
