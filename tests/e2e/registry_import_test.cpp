// The batch import while the daemon goes on serving: it runs off the main
// thread on a connection of its own, so devices get their UIDs while it
// waits or works, and it commits all of a file or none of it.
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "console_page.h"
#include "daemon_harness.h"
#include "http_client.h"
#include "registry_daemon.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

constexpr const char* kSerial = "2000100000001";
constexpr const char* kMac = "00:11:22:33:44:01";
constexpr const char* kUid = "ABCDEFGHIJKLMNOPQRS1";
constexpr const char* kStarted = "batchUpdatelicenseFun Start....";

// A licence file of `devices` devices, serial numbers from `first`.
std::string licence_file(int first, int devices) {
  std::string text;
  for (int n = first; n < first + devices; ++n) {
    const std::string digits = std::to_string(n);
    text += "[2000" + std::string(9 - digits.size(), '0') + digits + "]\n";
    text += "00:11:22:33:44:55=UIDIMPORT" + std::string(11 - digits.size(), '0') + digits + "\n";
  }
  return text;
}

// A connection to the daemon's database file of the test's own, as an
// operator's sqlite3 CLI would hold one.
class database {
 public:
  explicit database(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~database() { sqlite3_close(db_); }
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

class RegistryImport : public testing::Test {
 protected:
  void SetUp() override {
    harness_ = registry_daemon();
    ASSERT_TRUE(harness_->start());
    write_text(harness_->workdir() / "first.ini",
               std::string("[") + kSerial + "]\n" + kMac + "=" + kUid + "\n");
    const auto first = http_get("/api/v1/batchUpdatelicense?FileName=first.ini");
    ASSERT_TRUE(first);
    ASSERT_NE(first->body.find("\"success\":true"), std::string::npos) << first->body;
  }

  std::filesystem::path db_path() const { return harness_->workdir() / "locallicense.db"; }

  std::string uid_reply() {
    const auto reply = http_get("/api/v1/getTutkUID?SerialNo=" + std::string(kSerial) +
                                "&MAC=" + url_encode(kMac));
    return reply ? reply->body : "<no reply>";
  }

  std::unique_ptr<daemon_harness> harness_;
};

TEST_F(RegistryImport, DevicesGetTheirUidsWhileAnImportWaitsForTheDatabase) {
  const std::string expected_uid =
      "{\"success\":true,\"data\":{\"UID\":\"" + AesEncrypt(kUid).value() +
      "\"},\"action\":\"getTutkUID\"}";
  ASSERT_EQ(uid_reply(), expected_uid);

  write_text(harness_->workdir() / "second.ini", licence_file(2, 50));
  database operator_cli(db_path());
  // The operator holds the write lock: the import must wait for it.
  ASSERT_TRUE(operator_cli.exec("BEGIN IMMEDIATE"));
  http_connection import;
  import.send("GET /api/v1/batchUpdatelicense?FileName=second.ini HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(harness_->wait_for_stdout(kStarted));

  EXPECT_EQ(uid_reply(), expected_uid) << "a device is answered while the import waits";
  ASSERT_TRUE(operator_cli.exec("COMMIT"));

  const auto reply = import.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"success\":true,\"data\":{\"message\":\"successfully batch Update "
                             "license\",\"Update Data\":\"50\""),
            std::string::npos)
      << reply->body;
  EXPECT_EQ(rows_in_database(db_path()), 51);
}

TEST_F(RegistryImport, AnImportKilledMidwayLeavesAllOfItsRowsOrNone) {
  constexpr int kDevices = 20000;
  write_text(harness_->workdir() / "large.ini", licence_file(2, kDevices));
  http_connection import;
  import.send("GET /api/v1/batchUpdatelicense?FileName=large.ini HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(harness_->wait_for_stdout(kStarted));
  ASSERT_EQ(::kill(harness_->daemon().pid(), SIGKILL), 0);
  ASSERT_TRUE(harness_->daemon().wait_exit());

  const int rows = rows_in_database(db_path());
  EXPECT_TRUE(rows == 1 || rows == 1 + kDevices) << rows << " rows";
  ASSERT_TRUE(harness_->start()) << "the daemon starts again on the same database";
  EXPECT_EQ(uid_reply(), "{\"success\":true,\"data\":{\"UID\":\"" + AesEncrypt(kUid).value() +
                             "\"},\"action\":\"getTutkUID\"}");
}

// A listing far longer than what the daemon copies into one write, sent
// from the blocks it was built in: byte for byte the specified one chunk,
// and the console's greeting one message.
TEST_F(RegistryImport, AFleetListingArrivesWholeInOneChunkAndOneMessage) {
  constexpr int kDevices = 12000;
  write_text(harness_->workdir() / "fleet.ini", licence_file(2, kDevices));
  const auto imported = http_get("/api/v1/batchUpdatelicense?FileName=fleet.ini");
  ASSERT_TRUE(imported);
  ASSERT_NE(imported->body.find("\"success\":true"), std::string::npos) << imported->body;

  std::string listing = std::string("[[\"") + kSerial + "\",\"" + kMac + "\",\"" + kUid + "\"]";
  for (int n = 2; n < 2 + kDevices; ++n) {
    char row[96];
    std::snprintf(row, sizeof row, ",[\"2000%09d\",\"00:11:22:33:44:55\",\"UIDIMPORT%011d\"]", n,
                  n);
    listing += row;
  }
  listing += ']';
  ASSERT_GT(listing.size(), 512U * 1024) << "the listing spans several blocks";

  const std::string envelope = "{\"success\":true,\"data\":" + listing + "}";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", envelope.size());
  const auto reply = http_get("/api/v1/licenseQueryall");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->raw == "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(size_line) + envelope + "\r\n0\r\n\r\n")
      << reply->raw.size() << " bytes, starting " << reply->raw.substr(0, 200);

  console_page page("/getuidlist");
  const std::string greeting = page.frame();
  EXPECT_TRUE(greeting == "{\"action\":\"uidlist\",\"data\":" + listing + "}")
      << greeting.size() << " bytes, starting " << greeting.substr(0, 200);
}

}  // namespace
}  // namespace quenlix::test
