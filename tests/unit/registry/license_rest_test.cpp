// The licence REST functions: batch import from an ini file, listing, query
// and delete, with their replies to good and bad parameters.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "registry/license_rest.h"
#include "registry_fixture.h"
#include "runtime/json_text.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMac3 = "00:11:22:33:44:03";

// A 20-character UID whose AES text holds a '+' (not as its first
// character, which the ini reader would strip once it became a blank).
std::string uid_with_plus_in_aes_text() {
  for (int n = 0; n < 10000; ++n) {
    std::string uid = "ABCDEFGHIJKLMNOP" + std::to_string(1000 + n);
    const std::string text = AesEncrypt(uid).value();
    if (text.find('+', 1) != std::string::npos) return uid;
  }
  return {};
}

// The AES text as a query string's decoding leaves it: '+' turned to blanks.
std::string with_blanks(std::string text) {
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  return text;
}

std::string not_found(const std::string& name) {
  return "\"license file (" + json_escape(name) + ")not found\"";
}

// The reply of a successful import that wrote `count` entries.
bool is_import_reply(const std::string& out, int count) {
  return std::regex_match(out, std::regex(R"(\{"message":"successfully batch Update license",)"
                                          R"("Update Data":")" +
                                          std::to_string(count) + R"(","usetime":"\d+ ms"\})"));
}

class LicenseRest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    cwd_ = std::make_unique<working_dir>(scratch_.path());
    uid3_ = uid_with_plus_in_aes_text();
    ASSERT_FALSE(uid3_.empty());
  }
  void TearDown() override {
    cwd_.reset();
    RegistryTest::TearDown();
  }

  // Two serial sections with three devices: plain UIDs (one quoted, with
  // blanks around the '=') and one 44-character AES text whose '+' arrived
  // as blanks.
  std::string import_file() const {
    return std::string("; devices of the first batch\n[") + kSerial1 + "]\n" + kMac1 + "=" + kUid1 +
           "\n" + kMac2 + " = \"" + kUid2 + "\"\n# the second serial\n[" + kSerial2 + "]\n" +
           kMac3 + "=" + with_blanks(aes(uid3_)) + "\n";
  }

  int import(const std::string& file_name, std::string& out) {
    return batchUpdatelicenseFun(out, "FileName=" + url_encode(file_name));
  }

  std::unique_ptr<working_dir> cwd_;
  std::string uid3_;
};

TEST_F(LicenseRest, ImportStoresEveryEntryOfEverySection) {
  write_text(scratch_.path() / "licence.ini", import_file());
  std::string out;
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_TRUE(is_import_reply(out, 3)) << out;

  EXPECT_EQ(row_count(), 3);
  EXPECT_EQ(stored_uid(kSerial1, kMac1), aes(kUid1));
  EXPECT_EQ(stored_uid(kSerial1, kMac2), aes(kUid2));
  // A 44-character value is taken as an AES text, its blanks read as '+'.
  EXPECT_EQ(stored_uid(kSerial2, kMac3), aes(uid3_));

  out.clear();
  licenseQueryallFun(out, "");
  EXPECT_EQ(out, std::string("[[\"") + kSerial1 + "\",\"" + kMac1 + "\",\"" + kUid1 + "\"],[\"" +
                     kSerial1 + "\",\"" + kMac2 + "\",\"" + kUid2 + "\"],[\"" + kSerial2 +
                     "\",\"" + kMac3 + "\",\"" + uid3_ + "\"]]");
}

TEST_F(LicenseRest, ImportCountsOnlyEntriesThatChangeTheTable) {
  write_text(scratch_.path() / "licence.ini", import_file());
  std::string out;
  ASSERT_EQ(import("licence.ini", out), 0);

  // The same file again writes nothing.
  const int changes = sqlite3_total_changes(db_);
  out.clear();
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_TRUE(is_import_reply(out, 0)) << out;
  EXPECT_EQ(sqlite3_total_changes(db_), changes);

  // A changed UID and a new device are written and counted; the rest is not.
  write_text(scratch_.path() / "licence.ini",
             import_file() + kMac1 + "=NEWUIDNEWUIDNEWUID01\n[" + kSerial1 + "]\n" + kMac1 +
                 "=NEWUIDNEWUIDNEWUID02\n");
  out.clear();
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_TRUE(is_import_reply(out, 2)) << out;
  EXPECT_EQ(row_count(), 4);
  EXPECT_EQ(stored_uid(kSerial2, kMac1), aes("NEWUIDNEWUIDNEWUID01"));
  EXPECT_EQ(stored_uid(kSerial1, kMac1), aes("NEWUIDNEWUIDNEWUID02"));
}

TEST_F(LicenseRest, ImportEntriesBeforeAnySectionBelongToTheEmptySerial) {
  write_text(scratch_.path() / "licence.ini", std::string(kMac1) + "=" + kUid1 + "\n");
  std::string out;
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_EQ(stored_uid("", kMac1), aes(kUid1));
}

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

TEST_F(LicenseRest, ImportWritesTheWholeFileInOneTransaction) {
  write_text(scratch_.path() / "licence.ini", import_file());
  int commits = 0;
  sqlite3_commit_hook(db_, count_commit, &commits);
  std::string out;
  EXPECT_EQ(import("licence.ini", out), 0);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(row_count(), 3);
}

int refuse_commit(void*) { return 1; }

TEST_F(LicenseRest, ImportThatCannotCommitIsUndoneAndReportedAsFailed) {
  write_text(scratch_.path() / "licence.ini", import_file());
  std::string out;
  {
    // Another process writing the file keeps the import from completing.
    writer_lock other(db_path(), db_);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(import("licence.ini", out), -1);
  }
  EXPECT_EQ(out, "\"SQLite DataBase failed\"");
  // No transaction is left open to swallow later writes.
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
  EXPECT_EQ(row_count(), 0);

  // A commit that SQLite turns into a rollback is a failure too.
  sqlite3_commit_hook(db_, refuse_commit, nullptr);
  out.clear();
  EXPECT_EQ(import("licence.ini", out), -1);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  EXPECT_EQ(out, "\"SQLite DataBase failed\"");
  EXPECT_EQ(row_count(), 0);

  out.clear();
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_TRUE(is_import_reply(out, 3)) << out;
}

// A write refused midway (here by a trigger standing in for a lock held too
// long or a full disk) fails the import, and what it had written goes too.
TEST_F(LicenseRest, ImportWithARefusedWriteIsUndoneWhole) {
  write_text(scratch_.path() / "licence.ini", import_file());
  const std::string refuse = "CREATE TRIGGER refuse BEFORE INSERT ON licensetb WHEN NEW.MAC = '" +
                             tea(kMac2) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_EQ(sqlite3_exec(db_, refuse.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::string out;
  EXPECT_EQ(import("licence.ini", out), -1);
  EXPECT_EQ(out, "\"SQLite DataBase failed\"");
  EXPECT_NE(sqlite3_get_autocommit(db_), 0) << "no transaction is left open";
  EXPECT_EQ(row_count(), 0) << "the device written before the refusal is gone too";

  ASSERT_EQ(sqlite3_exec(db_, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
  out.clear();
  EXPECT_EQ(import("licence.ini", out), 0);
  EXPECT_TRUE(is_import_reply(out, 3)) << out;
}

TEST_F(LicenseRest, ImportWithoutAUsableFileNameAnswersParameterError) {
  write_text(scratch_.path() / std::string(128, 'n'), import_file());
  const std::string cases[] = {"", "Type=1", "FileName=", "FileNames=licence.ini",
                               "FileName=" + std::string(128, 'n')};
  for (const std::string& params : cases) {
    std::string out;
    EXPECT_EQ(batchUpdatelicenseFun(out, params), -1) << params;
    EXPECT_EQ(out, "\"Parameter error\"") << params;
  }
  EXPECT_EQ(row_count(), 0);
}

TEST_F(LicenseRest, ImportNameOf127CharactersIsRead) {
  const std::string name(127, 'n');
  write_text(scratch_.path() / name, import_file());
  std::string out;
  EXPECT_EQ(import(name, out), 0);
  EXPECT_TRUE(is_import_reply(out, 3)) << out;
}

// Only a regular file of the working directory can be imported: no other
// directory, no symbolic link, not the daemon's settings.
TEST_F(LicenseRest, ImportOfAnythingButAPlainFileOfTheWorkingDirectoryIsNotFound) {
  scratch_dir elsewhere;
  write_text(elsewhere.path() / "outside.ini", import_file());
  write_text(scratch_.path() / "licence.ini", import_file());
  write_text(scratch_.path() / "quenlix.ini", "[Cipher]\nAesKey=5702864139105723\n");
  write_text(scratch_.path() / "a\"b.ini", import_file());
  fs::create_directory(scratch_.path() / "sub");
  write_text(scratch_.path() / "sub" / "inner.ini", import_file());
  fs::create_symlink(scratch_.path() / "licence.ini", scratch_.path() / "link.ini");

  const std::string names[] = {
      "absent.ini",  "sub",         "link.ini",
      "sub/inner.ini", "./licence.ini", (elsewhere.path() / "outside.ini").string(),
      "../" + elsewhere.path().filename().string() + "/outside.ini",
      "quenlix.ini", ".",           "..",
  };
  for (const std::string& name : names) {
    std::string out;
    EXPECT_EQ(import(name, out), -1) << name;
    EXPECT_EQ(out, not_found(name)) << name;
  }
  EXPECT_EQ(row_count(), 0);

  std::string out;
  EXPECT_EQ(import("a\"b.ini", out), 0) << out;
  out.clear();
  EXPECT_EQ(import("absent\".ini", out), -1);
  EXPECT_EQ(out, R"("license file (absent\".ini)not found")");
}

TEST_F(LicenseRest, ListingShowsStoredFormsOnlyForATypeStartingWithZero) {
  add_device(kSerial1, kMac1, kUid1);
  const std::string plain = std::string("[[\"") + kSerial1 + "\",\"" + kMac1 + "\",\"" + kUid1 + "\"]]";
  const std::string stored =
      "[[\"" + tea(kSerial1) + "\",\"" + tea(kMac1) + "\",\"" + aes(kUid1) + "\"]]";
  struct listing_case {
    const char* params;
    const std::string& text;
  };
  const listing_case cases[] = {
      {"", plain},          {"Type=1", plain},  {"Type=", plain},   {"Type=x0", plain},
      {"Type=0abc", plain},  // too long for its buffer: as if missing
      {"Type=0", stored},   {"Type=01", stored}, {"type=0", stored}, {"Type=0xy", stored},
  };
  for (const listing_case& c : cases) {
    std::string out;
    EXPECT_EQ(licenseQueryallFun(out, c.params), 1) << c.params;
    EXPECT_EQ(out, c.text) << c.params;
  }
}

TEST_F(LicenseRest, ListingOfAnEmptyTableIsAnEmptyArray) {
  std::string out;
  EXPECT_EQ(licenseQueryallFun(out, "Type=0"), 1);
  EXPECT_EQ(out, "[]");
}

TEST_F(LicenseRest, QueryAnswersInTheFormItWasAskedIn) {
  add_device(kSerial1, kMac1, kUid1);
  const std::string serial = tea(kSerial1);
  const std::string mac = tea(kMac1);
  struct query_case {
    std::string params;
    int result;
    std::string text;
  };
  const query_case cases[] = {
      {std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1), 0,
       std::string("[{\"SerialNo\":\"") + kSerial1 + "\",\"MAC\":\"" + kMac1 + "\",\"UID\":\"" +
           kUid1 + "\"}]"},
      {"Type=0&SerialNo=" + url_encode(serial) + "&MAC=" + url_encode(mac), 0,
       "[{\"SerialNo\":\"" + serial + "\",\"MAC\":\"" + mac + "\",\"UID\":\"" + aes(kUid1) +
           "\"}]"},
      {std::string("SerialNo=") + kSerial2 + "&MAC=" + url_encode(kMac1), -1, "[]"},
      {"Type=0&SerialNo=" + std::string(kSerial1) + "&MAC=" + url_encode(kMac1), -1, "[]"},
  };
  for (const query_case& c : cases) {
    std::string out;
    EXPECT_EQ(licenseQueryFun(out, c.params), c.result) << c.params;
    EXPECT_EQ(out, c.text) << c.params;
  }
}

// Shared by the query and the delete: both need SerialNo and MAC of at most
// 63 characters.
const std::string kMissingDeviceParams[] = {
    "",
    "Type=1",
    "SerialNo=2000100000001",
    "MAC=00%3A11%3A22%3A33%3A44%3A01",
    "SerialNo=&MAC=00%3A11%3A22%3A33%3A44%3A01",
    "SerialNo=" + std::string(64, 'S') + "&MAC=00%3A11%3A22%3A33%3A44%3A01",
    "SerialNo=2000100000001&MAC=" + std::string(64, 'M'),
};

TEST_F(LicenseRest, QueryWithoutSerialOrMacAnswersParameterError) {
  for (const std::string& params : kMissingDeviceParams) {
    std::string out;
    EXPECT_EQ(licenseQueryFun(out, params), -1) << params;
    EXPECT_EQ(out, "\"Parameter error\"") << params;
  }
}

TEST_F(LicenseRest, DeleteRemovesARegisteredDeviceNamedInPlainText) {
  add_device(kSerial1, kMac1, kUid1);
  add_device(kSerial1, kMac2, kUid2);
  const std::string params = std::string("SerialNo=") + kSerial1 + "&MAC=" + url_encode(kMac1);
  std::string out;
  EXPECT_EQ(licenseDeleteFun(out, params), 0);
  EXPECT_EQ(out, "\"successfully deleted\"");
  EXPECT_EQ(stored_uid(kSerial1, kMac1), "<none>");
  EXPECT_EQ(stored_uid(kSerial1, kMac2), aes(kUid2));

  out.clear();
  EXPECT_EQ(licenseDeleteFun(out, params), -2);
  EXPECT_EQ(out, "\"Delete failed\"");
}

TEST_F(LicenseRest, DeleteWithoutSerialOrMacAnswersParameterError) {
  add_device(kSerial1, kMac1, kUid1);
  for (const std::string& params : kMissingDeviceParams) {
    std::string out;
    EXPECT_EQ(licenseDeleteFun(out, params), -1) << params;
    EXPECT_EQ(out, "\"Parameter error\"") << params;
  }
  EXPECT_EQ(row_count(), 1);
}

}  // namespace
}  // namespace quenlix::test
