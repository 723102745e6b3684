// The backup store with the real daemon: devices upload password-protected
// zip archives to "/dbupload", an unpack thread stores, copies, unpacks,
// records and prunes them, and the catalogue queries and the console's
// restore page read the result. Bad archives, bad names, uploads cut short
// and a full disk must leave the previous backup as it was.
#include <fcntl.h>
#include <signal.h>
#include <minIni.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backup_fixture.h"
#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "quillmop";
constexpr const char* kSerial = "2000100000001";
// The deployment's settings: the archive password as the devices use it and a
// TEA key of this deployment's own, which CIDs on getDBList are enciphered with.
constexpr const char* kIni =
    "[mqtt]\nMqttServer=127.0.0.1:1883\n"
    "[Cipher]\nTeaKey=BackupStoreTeaKey-42\n"
    "[Backup]\nZipPassword=quillmop\n";
constexpr const char* kUnpackEnded = "Thread_db_backup_proc exit\n";

// An "MD5SUMS" as a device writes it; its first line is longer than the 64
// bytes the catalogue keeps, so the recorded text is one line.
std::string md5sums(char digit) {
  return std::string(32, digit) + "  localcms/localcms_device_database.sqlite3\n" +
         std::string(32, digit) + "  localcms/settings.json\n";
}

// A device's backup: the checksum file and the database it describes.
std::string device_archive(const std::string& sums, const std::string& password = kPassword) {
  return zip_maker()
      .file("localcms/MD5SUMS", sums)
      .file("localcms/localcms_device_database.sqlite3", "SQLite format 3 " + sums)
      .make(password);
}

std::string dbupload_target(const std::string& cid) {
  return "/dbupload?CID=" + cid + "&SerialNo=" + kSerial;
}

class BackupStore : public testing::Test {
 protected:
  void SetUp() override {
    write_text(settings_.file("quenlix.ini"), settings());
    ini_init(settings_.file("quenlix.ini").c_str());  // the daemon's TEA key, for getDBList
    harness_options options;
    options.quenlix_ini = settings();
    harness_ = std::make_unique<daemon_harness>(options);
    // The daemon records checksums only in a catalogue that exists.
    fs::create_directories(store());
    write_text(store() / "db_backup.ini", "");
    before_start();
    ASSERT_TRUE(harness_->start());
  }

  // The daemon's quenlix.ini; its last section is [Backup].
  virtual std::string settings() const { return kIni; }
  // What a suite puts in the working directory before the daemon starts.
  virtual void before_start() {}

  // Whatever a test did, the daemon is still up, answers and said nothing on
  // stderr (where the sanitizers report).
  void TearDown() override {
    if (!harness_) return;
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_TRUE(http_get("/api/v1/getDBRestoreList").has_value());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  fs::path workdir() const { return harness_->workdir(); }
  fs::path store() const { return harness_->workdir() / "web/db_backup"; }
  fs::path cid_dir(const std::string& cid) const { return store() / cid; }

  // Posts `content` as file `name` to `target` and returns the whole reply.
  std::string upload(const std::string& target, const std::string& name,
                     const std::string& content) {
    const std::string body = upload_body(name, content);
    auto reply = http_exchange(upload_head(target, body.size()) + body);
    return reply ? reply->raw : "<no reply>";
  }

  // Uploads a good archive for `cid` and waits for its unpack; the archive.
  std::string upload_unpacked(const std::string& cid, const std::string& name,
                              const std::string& sums) {
    const std::string archive = device_archive(sums);
    const std::size_t before = unpacks();
    EXPECT_EQ(upload(dbupload_target(cid), name, archive),
              upload_written(archive.size(), "./web/db_backup/" + cid + "/" + name));
    EXPECT_TRUE(wait_unpacks(before + 1));
    return archive;
  }

  // Unpack threads that have ended so far.
  std::size_t unpacks() { return count_of(harness_->daemon_stdout(), kUnpackEnded); }
  bool wait_unpacks(std::size_t count) {
    if (wait_until([&] { return unpacks() >= count; })) return true;
    ADD_FAILURE() << "only " << unpacks() << " of " << count << " unpacks ended\n"
                  << harness_->daemon_stdout();
    return false;
  }

  // The catalogue's DBMD5 of `cid`, "<none>" when it has none.
  std::string dbmd5(const std::string& cid) {
    char value[256];
    ini_gets(cid.c_str(), "DBMD5", "<none>", value, sizeof value,
             (store() / "db_backup.ini").c_str());
    return value;
  }

  std::string get(const std::string& target) {
    auto reply = http_get(target);
    return reply ? reply->body : "<no reply>";
  }

  // A listing row of the file `name` of `cid`, as the daemon should show it.
  std::string row(const std::string& cid, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat((cid_dir(cid) / name).c_str(), &status), 0) << name;
    struct tm local {};
    localtime_r(&status.st_mtime, &local);
    return "[\"" + name + "\",\"" + std::to_string(status.st_size) + "\",\"" +
           std::to_string(local.tm_year - 100) + "/" + std::to_string(local.tm_mon + 1) + "/" +
           std::to_string(local.tm_mday) + " " + std::to_string(local.tm_hour) + ":" +
           std::to_string(local.tm_min) + "\"]";
  }

  // The names of the regular files directly in `cid`'s directory.
  std::set<std::string> files_of(const std::string& cid) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(cid_dir(cid))) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }

  scratch_dir settings_;
  std::unique_ptr<daemon_harness> harness_;
};

TEST_F(BackupStore, UploadIsAnsweredThenStoredCopiedUnpackedRecordedAndListed) {
  const std::string sums = md5sums('a');
  const std::string first = device_archive(sums);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(upload(dbupload_target("A1"), "localcms_20220407.zip", first),
            upload_written(first.size(), "./web/db_backup/A1/localcms_20220407.zip"));
  ASSERT_TRUE(wait_unpacks(1));

  EXPECT_EQ(read_text(cid_dir("A1") / "localcms_20220407.zip"), first);
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), first);
  EXPECT_EQ(read_text(cid_dir("A1") / "now/localcms/MD5SUMS"), sums);
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms_20220407.zip.bak"));
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms.zip.bak"));
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
  // The reply's checksum holds what its 34-byte buffer takes.
  EXPECT_EQ(get("/api/v1/getDBMD5?localdownloadDB=0&SerialNo=" + std::string(kSerial) +
                "&ID=7&CID=A1"),
            "{\"success\":true,\"data\":{\"checksum\":\"" + sums.substr(0, 33) +
                "\",\"SerialNo\":\"" + kSerial +
                "\",\"CID\":\"A1\",\"ID\":\"7\"},\"action\":\"getDBMD5\"}");

  // A newer backup replaces the copy and the checksum; the older one stays.
  const std::string newer_sums = md5sums('b');
  const std::string newer = upload_unpacked("A1", "localcms_20220408.zip", newer_sums);
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), newer);
  EXPECT_EQ(dbmd5("A1"), newer_sums.substr(0, 64));

  const std::string rows = row("A1", "localcms_20220408.zip") + "," +
                           row("A1", "localcms_20220407.zip") + "," + row("A1", "localcms.zip");
  const std::string listing = "{\"CID\":\"A1\",\"file\":[" + rows + "]}";
  EXPECT_EQ(get("/api/v1/getDBRestoreList?CID=A1&Filter=.zip"),
            "{\"success\":true,\"data\":" + listing + ",\"action\":\"getDBRestoreList\"}");
  EXPECT_EQ(get("/api/v1/getDBList?CID=" + url_encode(TeaEncrypt("A1").value()) + "&Filter=.zip"),
            "{\"success\":true,\"data\":" + listing + ",\"action\":\"getDBList\"}");

  console_page page("/getdbrestore?CID=A1&SerialNo=" + std::string(kSerial));
  EXPECT_EQ(page.frame(), "{\"data\":" + listing +
                              ",\"action\":\"getDBRestoreList\",\"SerialNo\":\"" + kSerial + "\"}");
}

// What a failed unpack must leave: the previous copy and checksum, the
// archive under its receiving name, nothing under its own name.
struct bad_archive {
  const char* what;
  std::string (*make)(const std::string& good);
  bool leaves_extraction;  // it cannot be opened: "now/" stays as it was
};

TEST_F(BackupStore, ArchivesThatDoNotUnpackLeaveThePreviousBackupAndNoBakFile) {
  const std::string sums = md5sums('a');
  const std::string good = upload_unpacked("A1", "localcms_20220407.zip", sums);

  const bad_archive cases[] = {
      // A wrong password may pass the one-byte check of an entry by chance
      // (1 in 256); its data then fails, after the file was begun in "now/".
      {"another password",
       [](const std::string&) { return device_archive(md5sums('w'), "notquillmop"); }, false},
      {"truncated to its first half",
       [](const std::string& archive) { return archive.substr(0, archive.size() / 2); }, true},
      {"its last byte missing",
       [](const std::string& archive) { return archive.substr(0, archive.size() - 1); }, true},
      {"no zip at all", [](const std::string&) { return std::string("not a zip archive\n"); },
       true},
  };
  int day = 10;
  for (const bad_archive& bad : cases) {
    SCOPED_TRACE(bad.what);
    const std::string name = "localcms_202204" + std::to_string(day++) + ".zip";
    const std::string archive = bad.make(device_archive(md5sums('x')));
    const std::string extracted = read_text(cid_dir("A1") / "now/localcms/MD5SUMS");
    const std::size_t before = unpacks();
    EXPECT_EQ(upload(dbupload_target("A1"), name, archive),
              upload_written(archive.size(), "./web/db_backup/A1/" + name));
    ASSERT_TRUE(wait_unpacks(before + 1));

    EXPECT_FALSE(fs::exists(cid_dir("A1") / (name + ".bak")));
    EXPECT_FALSE(fs::exists(cid_dir("A1") / name));
    EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), good);
    EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
    if (bad.leaves_extraction) {
      EXPECT_EQ(read_text(cid_dir("A1") / "now/localcms/MD5SUMS"), extracted);
    }
  }
}

TEST_F(BackupStore, EntriesThatClimbOutOrAreAbsoluteAreSkippedAndTheRestUnpacked) {
  const fs::path absolute = workdir() / "absolute.txt";
  const std::string sums = md5sums('c');
  const std::string archive = zip_maker()
                                  .file("../../../../climbed.txt", "out of the store\n")
                                  .file(absolute.string(), "absolute\n")
                                  .file("localcms/../../../../../inner.txt", "inner climb\n")
                                  .file("..\\..\\..\\..\\backslashed.txt", "backslashes\n")
                                  .file("localcms/MD5SUMS", sums)
                                  .make(kPassword);
  ASSERT_FALSE(archive.empty());
  ASSERT_NE(archive.find("../../../../climbed.txt"), std::string::npos);
  const auto outside_before = tree_of(workdir(), "web/db_backup");

  EXPECT_EQ(upload(dbupload_target("A1"), "localcms_20220407.zip", archive),
            upload_written(archive.size(), "./web/db_backup/A1/localcms_20220407.zip"));
  ASSERT_TRUE(wait_unpacks(1));

  EXPECT_EQ(tree_of(workdir(), "web/db_backup"), outside_before);
  EXPECT_FALSE(fs::exists(absolute));
  std::set<std::string> names;
  for (const auto& [name, content] : tree_of(store())) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"db_backup.ini", "A1/localcms.zip",
                                          "A1/localcms_20220407.zip", "A1/now/localcms/MD5SUMS"}));
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
  const std::string out = harness_->daemon_stdout();
  EXPECT_NE(out.find("error opening ../../../../climbed.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error opening " + absolute.string() + "\n"), std::string::npos);
}

TEST_F(BackupStore, UploadsWithACidOrFileNameThatIsNotAPlainNameAreRefusedAndWriteNothing) {
  struct refused {
    const char* query_cid;  // URL-encoded
    const char* file_name;
  };
  const refused cases[] = {
      {"..", "localcms_20220407.zip"},    {".", "localcms_20220407.zip"},
      {"a%2Fb", "localcms_20220407.zip"}, {"a%5Cb", "localcms_20220407.zip"},
      {"%2E%2E", "localcms_20220407.zip"}, {"%2Ftmp", "localcms_20220407.zip"},
      {"A1", "../localcms_20220407.zip"}, {"A1", ".."},
      {"A1", "..\\localcms_20220407.zip"}, {"A1", ""},
  };
  const std::string archive = device_archive(md5sums('d'));
  write_text(store() / "db_backup.ini", "[A1]\nDBMD5=earlier\n");
  const auto before = tree_of(workdir());
  for (const refused& bad : cases) {
    SCOPED_TRACE(std::string(bad.query_cid) + " " + bad.file_name);
    EXPECT_EQ(upload(dbupload_target(bad.query_cid), bad.file_name, archive), kUploadFailed);
    EXPECT_EQ(tree_of(workdir()), before);
  }
  // A good upload after them is the first and only one unpacked.
  upload_unpacked("A1", "localcms_20220408.zip", md5sums('e'));
  EXPECT_EQ(count_of(harness_->daemon_stdout(), "Thread_db_backup_proc start\n"), 1u);
}

// A device that goes away mid-way leaves no partial archive behind: nothing
// listed, nothing unpacked, the previous backup as it was.
TEST_F(BackupStore, UploadCutOffMidwayLeavesNothingAndThePreviousBackup) {
  const std::string sums = md5sums('a');
  const std::string good = upload_unpacked("A1", "localcms_20220407.zip", sums);
  const std::set<std::string> before = files_of("A1");

  const std::string archive = device_archive(md5sums('f'));
  const std::string body = upload_body("localcms_20220408.zip", archive);
  const std::size_t content_at = body.find("\r\n\r\n") + 4;
  const std::size_t cut = content_at + archive.size() / 2;
  {
    http_connection device;
    device.send(upload_head(dbupload_target("A1"), body.size()) + body.substr(0, cut));
    // The part has begun (its file is open) before the device goes.
    ASSERT_TRUE(harness_->wait_for_stdout(
        "MG_EV_HTTP_PART_BEGIN file name : ./web/db_backup/A1/localcms_20220408.zip.bak\n"));
  }  // the device goes away
  // The part's end is logged once the daemon has seen the connection break.
  ASSERT_TRUE(wait_until(
      [&] { return count_of(harness_->daemon_stdout(), "MG_EV_HTTP_PART_END\n") >= 2; }));

  EXPECT_EQ(files_of("A1"), before);
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms_20220408.zip.bak"));
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms_20220408.zip"));
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), good);
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
  EXPECT_EQ(count_of(harness_->daemon_stdout(), "Thread_db_backup_proc start\n"), 1u);
}

// A stop right after an acknowledged upload waits for its unpack: the
// backup is whole, recorded and under its own name, and no ".bak" is left
// for the restore list to offer.
TEST_F(BackupStore, SigtermRightAfterAnAcknowledgedUploadLeavesTheFinishedBackup) {
  const std::string sums = md5sums('c');
  // Enough data that the unpack is likely still running when the signal
  // comes; the outcome must be the same either way.
  std::mt19937 random(17);
  std::string noise(16 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string archive =
      zip_maker().file("localcms/MD5SUMS", sums).file("localcms/blob.bin", noise).make(kPassword);
  ASSERT_FALSE(archive.empty());
  ASSERT_EQ(upload(dbupload_target("A1"), "localcms_20220409.zip", archive),
            upload_written(archive.size(), "./web/db_backup/A1/localcms_20220409.zip"));

  EXPECT_EQ(harness_->stop_daemon(SIGTERM), 0);
  const std::string out = harness_->daemon_stdout();
  EXPECT_LT(out.find("Received SIGTERM: stopping"), out.find("quenlix stopped")) << out;
  EXPECT_LT(out.find(kUnpackEnded), out.find("quenlix stopped")) << out;
  EXPECT_EQ(files_of("A1"), (std::set<std::string>{"localcms_20220409.zip", "localcms.zip"}));
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
  EXPECT_EQ(read_text(cid_dir("A1") / "now/localcms/MD5SUMS"), sums);
  EXPECT_FALSE(fs::exists("/var/run/quenlix.pid"));
  EXPECT_EQ(harness_->daemon_stderr(), "");
  harness_.reset();  // stopped as it should be
}

// An upload that has had no reply when the stop comes is not kept: its
// half-written archive is removed, the previous backup stays.
TEST_F(BackupStore, SigtermDuringAnUploadRemovesWhatWasReceived) {
  const std::string sums = md5sums('a');
  const std::string good = upload_unpacked("A1", "localcms_20220407.zip", sums);
  const std::string archive = device_archive(md5sums('f'));
  const std::string body = upload_body("localcms_20220408.zip", archive);
  const std::size_t cut = body.find("\r\n\r\n") + 4 + archive.size() / 2;
  http_connection device;
  device.send(upload_head(dbupload_target("A1"), body.size()) + body.substr(0, cut));
  const fs::path receiving = cid_dir("A1") / "localcms_20220408.zip.bak";
  ASSERT_TRUE(wait_until([&] { return fs::exists(receiving); }));

  EXPECT_EQ(harness_->stop_daemon(SIGTERM), 0);
  EXPECT_NE(harness_->daemon_stdout().find(
                "Removed unfinished upload ./web/db_backup/A1/localcms_20220408.zip.bak\n"),
            std::string::npos)
      << harness_->daemon_stdout();
  EXPECT_EQ(files_of("A1"), (std::set<std::string>{"localcms_20220407.zip", "localcms.zip"}));
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), good);
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));
  EXPECT_EQ(harness_->daemon_stderr(), "");
  harness_.reset();
}

// A device's next connection can come from the address and port of one that
// went away before its archive began: that upload is its own, for its own CID.
TEST_F(BackupStore, UploadCutOffBeforeItsArchiveDoesNotClaimTheNextUploadFromItsPort) {
  constexpr uint16_t kPort = 40321;
  {
    fixed_port_client device(kPort);
    ASSERT_TRUE(device.connected());
    std::string head = upload_head(dbupload_target("B1"), 1000);
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(device.send_all(head));
    // The daemon answers the expectation once it has read the request head.
    ASSERT_EQ(device.receive(25), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  fixed_port_client device(kPort);
  ASSERT_TRUE(device.connected());
  const std::string archive = device_archive(md5sums('g'));
  const std::string body = upload_body("localcms_20220409.zip", archive);
  ASSERT_TRUE(device.send_all(upload_head(dbupload_target("B2"), body.size()) + body));
  EXPECT_EQ(device.receive_to_close(),
            upload_written(archive.size(), "./web/db_backup/B2/localcms_20220409.zip"));
  ASSERT_TRUE(wait_unpacks(1));
  EXPECT_EQ(read_text(cid_dir("B2") / "localcms.zip"), archive);
  EXPECT_FALSE(fs::exists(cid_dir("B1") / "localcms_20220409.zip"));
}

TEST_F(BackupStore, UnpackKeepsTheTwentyNewestArchivesAndCountZeroDeletesEveryArchive) {
  fs::create_directories(cid_dir("A1"));
  std::vector<std::string> archives;
  for (int day = 1; day <= 24; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "localcms_202204%02d093000.zip", day);
    archives.emplace_back(name);
    write_text(cid_dir("A1") / name, "archive of day " + std::to_string(day));
  }
  write_text(cid_dir("A1") / "operator-notes.zip", "not a timestamped archive");
  archives.emplace_back("localcms_20220425093000.zip");
  const std::string sums = md5sums('h');
  upload_unpacked("A1", archives.back(), sums);

  std::set<std::string> expected(archives.begin() + 5, archives.end());
  expected.insert({"localcms.zip", "operator-notes.zip"});
  EXPECT_EQ(files_of("A1"), expected);
  EXPECT_NE(harness_->daemon_stdout().find("kill 5 backup db file\n"), std::string::npos);

  EXPECT_EQ(get("/api/v1/autoKillBackupFile?CID=A1&Count=0"),
            "{\"success\":true,\"data\":\"kill 20 files\",\"action\":\"autoKillBackupFile\"}");
  EXPECT_EQ(files_of("A1"), (std::set<std::string>{"localcms.zip", "operator-notes.zip"}));
  EXPECT_EQ(read_text(cid_dir("A1") / "now/localcms/MD5SUMS"), sums);
}

TEST_F(BackupStore, TwoDevicesUploadingAtOnceBothEndUnpackedAndRecorded) {
  const std::string sums[] = {md5sums('1'), md5sums('2')};
  const std::string cids[] = {"A1", "B2"};
  std::string archives[2];
  std::string requests[2];
  for (int i = 0; i < 2; ++i) {
    archives[i] = device_archive(sums[i]);
    const std::string body = upload_body("localcms_20220407.zip", archives[i]);
    requests[i] = upload_head(dbupload_target(cids[i]), body.size()) + body;
  }
  http_connection first;
  http_connection second;
  // Both archives are all but received before either ends.
  first.send(requests[0].substr(0, requests[0].size() - 8));
  second.send(requests[1].substr(0, requests[1].size() - 8));
  first.send(requests[0].substr(requests[0].size() - 8));
  second.send(requests[1].substr(requests[1].size() - 8));
  http_connection* devices[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    auto reply = devices[i]->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, upload_written(archives[i].size(),
                                         "./web/db_backup/" + cids[i] + "/localcms_20220407.zip"));
  }
  ASSERT_TRUE(wait_unpacks(2));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cids[i]);
    EXPECT_EQ(read_text(cid_dir(cids[i]) / "localcms_20220407.zip"), archives[i]);
    EXPECT_EQ(read_text(cid_dir(cids[i]) / "localcms.zip"), archives[i]);
    EXPECT_EQ(read_text(cid_dir(cids[i]) / "now/localcms/MD5SUMS"), sums[i]);
    EXPECT_EQ(dbmd5(cids[i]), sums[i].substr(0, 64));
  }
}

// How a full-disk case differs: the archive's size, and whether the new
// checksum text has the old one's length (the catalogue can then be rewritten
// in place) or not (it is rewritten through a copy).
struct full_disk_case {
  const char* name;
  std::size_t database_bytes;  // incompressible: the archive is a little larger
  bool same_length_checksum;
  friend void PrintTo(const full_disk_case& c, std::ostream* out) { *out << c.name; }
};

// The backup store on a small file system of its own, filled up to a chosen
// number of free pages before each upload.
class FullBackupStore : public BackupStore, public testing::WithParamInterface<full_disk_case> {
 protected:
  void SetUp() override {
    BackupStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mount("tmpfs", store().c_str(), "tmpfs", 0, "size=512k,mode=0755"), 0)
        << strerror(errno);
    mounted_ = true;
    write_text(store() / "db_backup.ini", "[B1]\nDBMD5=checksum of another device\n");
  }
  void TearDown() override {
    BackupStore::TearDown();
    if (mounted_) umount2(store().c_str(), MNT_DETACH);
  }
  // The disk itself is what fills here, not the unpack's reserve.
  std::string settings() const override { return std::string(kIni) + "FreeReserveMiB=0\n"; }

  // Leaves exactly `pages` pages of the store free; false when it cannot.
  bool leave_free(unsigned long pages) {
    fs::remove(store() / "filler");
    struct statvfs status {};
    if (statvfs(store().c_str(), &status) != 0 || status.f_bavail < pages) return false;
    const off_t size = static_cast<off_t>((status.f_bavail - pages) * status.f_bsize);
    const int fd = open((store() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool filled = size == 0 || posix_fallocate(fd, 0, size) == 0;
    close(fd);
    return filled && statvfs(store().c_str(), &status) == 0 && status.f_bavail == pages;
  }

  // Backup number `n`: its "MD5SUMS" and its archive.
  std::pair<std::string, std::string> backup(unsigned n) {
    const char digit = static_cast<char>('a' + n);
    // A long first line gives the catalogue 64 bytes every time; a short
    // line without its end gives a length of its own.
    const std::string sums = GetParam().same_length_checksum
                                 ? md5sums(digit)
                                 : std::string(32, digit) + "  localcms/db" + std::string(n, 'x');
    std::string database(GetParam().database_bytes, '\0');
    uint32_t noise = 2463534242u + n;
    for (char& c : database) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      c = static_cast<char>(noise);
    }
    return {sums, zip_maker()
                      .file("localcms/MD5SUMS", sums)
                      .file("localcms/localcms_device_database.sqlite3", database)
                      .make(kPassword)};
  }

  bool mounted_ = false;
};

TEST_P(FullBackupStore, AnUploadThatDoesNotFitLeavesTheCopyAndTheCatalogueInStep) {
  auto [sums, copy] = backup(0);
  const std::size_t first = unpacks();
  ASSERT_EQ(upload(dbupload_target("A1"), "localcms_20220400.zip", copy),
            upload_written(copy.size(), "./web/db_backup/A1/localcms_20220400.zip"));
  ASSERT_TRUE(wait_unpacks(first + 1));
  const std::string other = "checksum of another device";
  ASSERT_EQ(dbmd5("B1"), other);
  ASSERT_EQ(dbmd5("A1"), sums.substr(0, 64));

  // From no room at all to room for everything, one page more each time.
  constexpr unsigned long kRoomForAll = 9;
  for (unsigned long pages = 0; pages <= kRoomForAll; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " free pages");
    const auto [new_sums, archive] = backup(static_cast<unsigned>(pages + 1));
    const std::string name = "localcms_202204" + std::to_string(10 + pages) + ".zip";
    ASSERT_TRUE(leave_free(pages));
    const std::size_t before = unpacks();
    const std::string reply = upload(dbupload_target("A1"), name, archive);
    if (reply != kUploadFailed) {
      EXPECT_EQ(reply, upload_written(archive.size(), "./web/db_backup/A1/" + name));
      ASSERT_TRUE(wait_unpacks(before + 1));
    }

    // The copy and the checksum are both the previous backup's or both the
    // new one's, and no other device's entry is lost.
    EXPECT_EQ(dbmd5("B1"), other);
    const std::string recorded = dbmd5("A1");
    if (recorded == new_sums.substr(0, 64)) {
      EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), archive);
      copy = archive;
      sums = new_sums;
    } else {
      EXPECT_EQ(recorded, sums.substr(0, 64));
      EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), copy);
    }
    EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms.zip.bak"));
    EXPECT_FALSE(fs::exists(store() / "db_backup.ini.bak"));
    if (pages == kRoomForAll) {
      EXPECT_EQ(recorded, new_sums.substr(0, 64)) << "room for all of it";
    }
  }
}

// A store whose unpacks may inflate to 2 MiB at most.
class BoundedBackupStore : public BackupStore {
 protected:
  std::string settings() const override { return std::string(kIni) + "MaxUnpackedMiB=2\n"; }
};

// A zip bomb made with the password every device knows: its database entry
// inflates to 64 MiB of zeros from some 64 KiB of archive.
TEST_F(BoundedBackupStore, AZipBombIsRefusedLeavesNoPartialFileAndTheNextBackupWorks) {
  const std::string sums = md5sums('a');
  const std::string good = upload_unpacked("A1", "localcms_20220407.zip", sums);
  const auto before = tree_of(store());

  const std::string bomb = zip_maker()
                               .file("localcms/MD5SUMS", md5sums('b'))
                               .file("localcms/localcms_device_database.sqlite3",
                                     std::string(64u << 20, '\0'))
                               .make(kPassword);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::size_t unpacked = unpacks();
  EXPECT_EQ(upload(dbupload_target("A1"), "localcms_20220408.zip", bomb),
            upload_written(bomb.size(), "./web/db_backup/A1/localcms_20220408.zip"));
  ASSERT_TRUE(wait_unpacks(unpacked + 1));

  // Nothing of the bomb is kept: the store is as it was but for the files
  // the good backup's unpack wrote and the bomb's then removed.
  auto after = tree_of(store());
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms_20220408.zip.bak"));
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "localcms_20220408.zip"));
  EXPECT_FALSE(fs::exists(cid_dir("A1") / "now/localcms/localcms_device_database.sqlite3"));
  for (const auto& [name, content] : after) {
    EXPECT_EQ(before.count(name), 1u) << name;
    EXPECT_EQ(content, before.count(name) ? before.at(name) : content) << name;
  }
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), good);
  EXPECT_EQ(dbmd5("A1"), sums.substr(0, 64));

  // The daemon still serves, and the next backup is stored as usual.
  EXPECT_NE(get("/api/v1/getDBRestoreList?CID=A1").find("localcms_20220407.zip"),
            std::string::npos);
  const std::string next = upload_unpacked("A1", "localcms_20220409.zip", md5sums('c'));
  EXPECT_EQ(read_text(cid_dir("A1") / "localcms.zip"), next);
  EXPECT_EQ(dbmd5("A1"), md5sums('c').substr(0, 64));
}

// A store in which a crash cut uploads and unpacks short, before start-up.
class InterruptedBackupStore : public BackupStore {
 protected:
  void before_start() override {
    fs::create_directories(cid_dir("A1") / "now");
    write_text(cid_dir("A1") / "localcms_20220408.zip.bak", "half an upload");
    write_text(cid_dir("A1") / "localcms.zip.bak", "half a copy");
    write_text(cid_dir("A1") / "localcms.zip", "the last good backup");
    write_text(cid_dir("A1") / "now" / "device.bak", "a device's own file");
    write_text(store() / "localcms_20220409.zip.bak", "an upload without a CID");
    write_text(store() / "db_backup.ini.bak", "half a catalogue");
  }
};

TEST_F(InterruptedBackupStore, StartUpRemovesTheLeftoverBakFilesAndNothingElse) {
  EXPECT_EQ(tree_of(store()), (std::map<std::string, std::string>{
                                  {"db_backup.ini", ""},
                                  {"A1/localcms.zip", "the last good backup"},
                                  {"A1/now/device.bak", "a device's own file"},
                              }));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FullBackupStore,
    testing::Values(full_disk_case{"OnePageChecksumInPlace", 200, true},
                    full_disk_case{"OnePageChecksumResized", 200, false},
                    full_disk_case{"TwoPagesChecksumInPlace", 5000, true},
                    full_disk_case{"TwoPagesChecksumResized", 5000, false}),
    [](const testing::TestParamInfo<full_disk_case>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlix::test
