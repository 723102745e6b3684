// The certificate-set update, run in a scratch working directory laid out as
// the daemon's: uploads in ./web/file, archives under ./web/pem, fingerprints
// in ./quenlix.ini.
#include "certs/pem_update.h"

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "certs/fingerprints.h"
#include "certs/pem_recovery.h"
#include "faulty_file_system.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"
#include "md5_hex.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenlix::test::faulty_file_system;
using quenlix::test::fs_op;
using quenlix::test::md5_hex;
using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::working_dir;
using quenlix::test::write_text;

// The content of a gzip file, or "<unreadable>".
std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "<unreadable>";
  std::string text;
  char block[4096];
  int got;
  while ((got = gzread(file, block, sizeof block)) > 0) text.append(block, got);
  gzclose(file);
  return got < 0 ? "<unreadable>" : text;
}

std::string ini_value(const pem_file& file) {
  char value[64];
  read_ini_string("./quenlix.ini", file.section, file.key, "<none>", value, sizeof value);
  return value;
}

std::string field(const pem_file& file) { return std::string(pem_checksum(file)); }

// A distinct PEM text per upload, so that no two sets can pass for each other.
std::string pem_text(const pem_file& file) {
  return "-----BEGIN CERTIFICATE-----\n" + upload_path(file) + "\n-----END CERTIFICATE-----\n";
}

class PemUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(log_dir_.file("log").c_str(), 0, 0), 1);
    logeger_option(0);  // bare messages
    // The upload directory, and the archive directories as start-up makes
    // them: every set must publish into one of these.
    fs::create_directories("web/file");
    for (const char* dir : certificate_dirs()) fs::create_directories(dir);
    write_text("quenlix.ini", "[System]\nSerialNo=20001A1B2C3D4\n");
    read_certificate_checksums("./absent.ini");  // every fingerprint empty
  }
  void TearDown() override { logger_reset_for_test(); }

  std::string log() {
    logger_flush();
    return read_text(log_dir_.file("log"));
  }

  void upload(const pem_file& file, const std::string& text) { write_text(upload_path(file), text); }

  std::string update(std::string_view action) {
    const pem_set* set = find_pem_set(action);
    EXPECT_NE(set, nullptr) << action;
    std::string reply;
    if (set != nullptr) update_pem_action(*set, reply);
    return reply;
  }

  scratch_dir log_dir_;
  scratch_dir dir_;
  working_dir cwd_{dir_.path()};
};

// What the console is answered for each set, in the sets' order: nothing
// uploaded, only the key file uploaded, everything uploaded.
struct set_replies {
  std::string_view action;
  std::string_view key_missing;
  std::string_view services_missing;  // two-file sets
  std::string_view success;
};

const set_replies kReplies[] = {
    {"updatepem", R"({"action":"updatepem","data":"apns_pushkit.pem update fail!"})", "",
     R"({"action":"updatepem","data":"apns_pushkit.pem update success!"})"},
    {"updatenotificationpem",
     R"({"action":"updatenotificationpem","data":"apns_notification.pem update fail!"})", "",
     R"({"action":"updatenotificationpem","data":"apns_notification.pem update success!"})"},
    {"updatetkepem", R"({"action":"updatetkepem","data":"kelmo_key.pem update fail!"})",
     R"({"action":"updatetkepem","data":"kelmo_services.pem update fail!"})",
     R"({"action":"updatetkepem","data":"kelmo_key.pem / kelmo_services.pem update success!"})"},
    {"updatetvapem", R"({"action":"updatetvapem","data":"vantorel_key.pem update fail!"})",
     R"({"action":"updatetvapem","data":"vantorel_services.pem update fail!"})",
     R"({"action":"updatetvapem","data":"vantorel_key.pem / vantorel_services.pem update success!"})"},
    {"updatetkentpem", R"({"action":"updatetkentpem","data":"kelmo_key_nt.pem update fail!"})",
     R"({"action":"updatetkentpem","data":"kelmo_services_nt.pem update fail!"})",
     R"({"action":"updatetkentpem","data":"kelmo_key_nt.pem / kelmo_services_nt.pem update success!"})"},
    {"updatetvantpem", R"({"action":"updatetvantpem","data":"vantorel_key_nt.pem update fail!"})",
     R"({"action":"updatetvantpem","data":"vantorel_services_nt.pem update fail!"})",
     R"({"action":"updatetvantpem","data":"vantorel_key_nt.pem / vantorel_services_nt.pem update success!"})"},
    {"updatemkepem", R"({"action":"updatemkepem","data":"kelmo_m_key.pem update fail!"})",
     R"({"action":"updatemkepem","data":"kelmo_m_services.pem update fail!"})",
     R"({"action":"updatemkepem","data":"kelmo_m_key.pem / kelmo_m_services.pem update success!"})"},
    {"updatemvapem", R"({"action":"updatemvapem","data":"vantorel_m_key.pem update fail!"})",
     R"({"action":"updatemvapem","data":"vantorel_m_services.pem update fail!"})",
     R"({"action":"updatemvapem","data":"vantorel_m_key.pem / vantorel_m_services.pem update success!"})"},
    {"updatemkentpem", R"({"action":"updatemkentpem","data":"kelmo_m_key_nt.pem update fail!"})",
     R"({"action":"updatemkentpem","data":"kelmo_m_services_nt.pem update fail!"})",
     R"({"action":"updatemkentpem","data":"kelmo_m_key_nt.pem / kelmo_m_services_nt.pem update success!"})"},
    {"updatemvantpem", R"({"action":"updatemvantpem","data":"vantorel_m_key_nt.pem update fail!"})",
     R"({"action":"updatemvantpem","data":"vantorel_m_services_nt.pem update fail!"})",
     R"({"action":"updatemvantpem","data":"vantorel_m_key_nt.pem / vantorel_m_services_nt.pem update success!"})"},
};

TEST_F(PemUpdateTest, EachOfTheTenActionsAnswersItsSetsReplies) {
  ASSERT_EQ(pem_sets().size(), std::size(kReplies));
  for (std::size_t i = 0; i < std::size(kReplies); ++i) {
    const set_replies& c = kReplies[i];
    SCOPED_TRACE(c.action);
    EXPECT_EQ(pem_sets()[i].action, c.action);
    const pem_set* set = find_pem_set(c.action);
    ASSERT_NE(set, nullptr);

    EXPECT_EQ(update(c.action), c.key_missing);
    upload(set->files()[0], pem_text(set->files()[0]));
    if (set->files().size() == 2) {
      EXPECT_EQ(update(c.action), c.services_missing);
      upload(set->files()[1], pem_text(set->files()[1]));
    } else {
      EXPECT_EQ(c.services_missing, "");
    }
    EXPECT_EQ(update(c.action), c.success);
  }
}

TEST_F(PemUpdateTest, AnActionIsASetsOnlyWhenEqualToIt) {
  for (std::string_view action : {"updatePem", "updatepem ", "updatep", ""}) {
    EXPECT_EQ(find_pem_set(action), nullptr) << action;
  }
}

TEST_F(PemUpdateTest, EverySetPublishesItsUploadsAndRecordsTheirFingerprints) {
  for (const pem_set& set : pem_sets()) {
    SCOPED_TRACE(set.action);
    for (const pem_file& file : set.files()) upload(file, pem_text(file));

    EXPECT_EQ(update(set.action), pem_success_reply(set));
    for (const pem_file& file : set.files()) {
      SCOPED_TRACE(file.upload);
      EXPECT_FALSE(fs::exists(upload_path(file)));
      EXPECT_FALSE(fs::exists(temporary_archive(file)));
      // A device that gunzips the archive gets the fingerprint published.
      EXPECT_EQ(gunzip(file.published), pem_text(file));
      EXPECT_EQ(field(file), md5_hex(pem_text(file)));
      EXPECT_EQ(ini_value(file), md5_hex(pem_text(file)));
      // The download-watch path is the archive seen from the document root.
      EXPECT_EQ("./web" + std::string(download_path(file)), file.published);
    }
  }
  // Sets 3 to 6 and 7 to 10 publish under the same names in directories of
  // their own: every archive is still the one its own set published.
  for (const pem_set& set : pem_sets()) {
    for (const pem_file& file : set.files()) EXPECT_EQ(gunzip(file.published), pem_text(file));
  }
}

TEST_F(PemUpdateTest, RepeatingAnUpdateWithoutNewUploadsAnswersTheKeyFileFailure) {
  const pem_set& set = *find_pem_set("updatetkepem");
  for (const pem_file& file : set.files()) upload(file, pem_text(file));
  ASSERT_EQ(update("updatetkepem"), pem_success_reply(set));
  const std::string ini_before = read_text("quenlix.ini");

  EXPECT_EQ(update("updatetkepem"), pem_fail_reply(set, set.files()[0]));
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(field(set.files()[0]), md5_hex(pem_text(set.files()[0])));
  EXPECT_EQ(gunzip(set.files()[0].published), pem_text(set.files()[0]));
}

TEST_F(PemUpdateTest, AMissingServicesFileChangesNothing) {
  const pem_set& set = *find_pem_set("updatemvantpem");
  const pem_file& key = set.files()[0];
  upload(key, "new key");
  std::strcpy(pem_checksum_field(key), "0123456789abcdef0123456789abcdef");
  const std::string ini_before = read_text("quenlix.ini");

  EXPECT_EQ(update("updatemvantpem"), pem_fail_reply(set, set.files()[1]));
  EXPECT_EQ(field(key), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(read_text(upload_path(key)), "new key");
  EXPECT_FALSE(fs::exists(temporary_archive(key)));
  EXPECT_FALSE(fs::exists(key.published));
  // Nothing was logged of the key file either.
  EXPECT_EQ(log().find("Information for"), std::string::npos);
}

TEST_F(PemUpdateTest, TheSingleFileSetsCheckUnderTheirOwnNames) {
  const struct {
    int (*check)();
    std::string_view action;
  } cases[] = {{updateiospushpem, "updatepem"}, {updateiosnotifipushpem, "updatenotificationpem"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const pem_file& file = find_pem_set(c.action)->files()[0];
    EXPECT_EQ(c.check(), -1);
    upload(file, pem_text(file));
    EXPECT_EQ(c.check(), 0);
    EXPECT_EQ(field(file), md5_hex(pem_text(file)));
    // Checking publishes nothing.
    EXPECT_TRUE(fs::exists(upload_path(file)));
    EXPECT_FALSE(fs::exists(file.published));
  }
}

TEST_F(PemUpdateTest, AnUnchangedUploadRepublishesWithoutWritingTheIniFile) {
  const pem_set& set = *find_pem_set("updatepem");
  upload(set.files()[0], "same pem");
  ASSERT_EQ(update("updatepem"), pem_success_reply(set));
  const auto written = fs::last_write_time("quenlix.ini");
  const std::string ini_before = read_text("quenlix.ini");
  fs::remove(set.files()[0].published);

  upload(set.files()[0], "same pem");
  EXPECT_EQ(update("updatepem"), pem_success_reply(set));
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(fs::last_write_time("quenlix.ini"), written);
  EXPECT_EQ(gunzip(set.files()[0].published), "same pem");
}

// The lines one file's status is logged with, up to its inode number.
std::string status_lines(const pem_file& file, std::size_t size) {
  return "Information for " + upload_path(file) +
         "\n"
         "---------------------------\n"
         "File Size: \t\t" +
         std::to_string(size) +
         " bytes\n"
         "Number of Links: \t1\n"
         "File inode: \t\t";
}

// Only in a two-file set does an empty line follow the key file's status.
TEST_F(PemUpdateTest, LogsTheStatusOfEachFileAndPublishesEachArchiveByARename) {
  const struct {
    std::string_view action;
    std::string_view log_line;
  } cases[] = {
      {"updatetvapem", "Update Vantorel Tirsa IosPushKit Pem....\n"},
      {"updatenotificationpem", "Update Riradavad IosNotificationPush Pem....\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const pem_set& set = *find_pem_set(c.action);
    const std::size_t sizes[] = {5, 7};
    for (std::size_t i = 0; i < set.files().size(); ++i) {
      upload(set.files()[i], std::string(sizes[i], 'p'));
    }
    const std::size_t logged = log().size();
    ASSERT_EQ(update(c.action), pem_success_reply(set));

    const std::string text = log().substr(logged);
    ASSERT_EQ(text.compare(0, c.log_line.size(), c.log_line), 0) << text;
    std::size_t at = c.log_line.size();
    for (std::size_t i = 0; i < set.files().size(); ++i) {
      const std::string status = status_lines(set.files()[i], sizes[i]);
      ASSERT_EQ(text.compare(at, status.size(), status), 0) << text;
      const std::size_t end = text.find('\n', at + status.size());
      ASSERT_NE(end, std::string::npos) << text;
      const bool parted = i == 0 && set.files().size() == 2;
      EXPECT_EQ(text.compare(end, 2, "\n\n") == 0, parted) << text;
      at = end + (parted ? 2 : 1);
    }
    // Each archive is published by one rename over its name (no delete that
    // would leave the name without an archive), then the uploads go.
    std::string published;
    for (std::size_t i = 0; i < set.files().size(); ++i) published += "File renamed successfully\n";
    std::string removed;
    for (std::size_t i = 0; i < set.files().size(); ++i) removed += "Deleted successfully\n";
    const std::size_t renames = text.find(published, at);
    EXPECT_NE(renames, std::string::npos) << text;
    EXPECT_NE(text.find(removed, renames), std::string::npos) << text;
    EXPECT_EQ(text.find("Unable to delete the file\n"), std::string::npos) << text;
  }
}

// A temporary archive that cannot be written (a full disk) must not cost the
// set its published archive, its upload or its fingerprint, and no temporary
// archive is left behind.
TEST_F(PemUpdateTest, AnUploadThatCannotBeCompressedLeavesEverythingInPlace) {
  const pem_set& set = *find_pem_set("updatetkentpem");
  for (const pem_file& file : set.files()) upload(file, "old " + std::string(file.key));
  ASSERT_EQ(update("updatetkentpem"), pem_success_reply(set));
  const std::string ini_before = read_text("quenlix.ini");

  struct blocked_case {
    std::size_t blocked;    // the file whose temporary archive finds the disk full
    const char* temporary;  // that archive
    std::string reply;
  };
  const blocked_case cases[] = {
      {0, "./web/pem/Tirsa_Kelmo/kelmo_key_nt.gz",
       R"({"action":"updatetkentpem","data":"kelmo_key_nt.pem update fail!"})"},
      {1, "./web/pem/Tirsa_Kelmo/kelmo_services_nt.gz",
       R"({"action":"updatetkentpem","data":"kelmo_services_nt.pem update fail!"})"},
  };
  for (const blocked_case& c : cases) {
    SCOPED_TRACE(c.blocked);
    for (const pem_file& file : set.files()) upload(file, "new " + std::string(file.key));
    faulty_file_system faults;
    faults.fill_disk_after(0, c.temporary);

    EXPECT_EQ(update("updatetkentpem"), c.reply);
    EXPECT_GT(faults.calls(fs_op::write, c.temporary), 0);
    for (const pem_file& file : set.files()) {
      EXPECT_EQ(read_text(upload_path(file)), "new " + std::string(file.key));
      EXPECT_EQ(gunzip(file.published), "old " + std::string(file.key));
      EXPECT_EQ(field(file), md5_hex("old " + std::string(file.key)));
    }
    EXPECT_EQ(read_text("quenlix.ini"), ini_before);
    for (const pem_file& file : set.files()) EXPECT_FALSE(fs::exists(temporary_archive(file)));
  }
}

// A rename the system refuses: the fingerprints told are those of the
// archives devices then get, and the uploads stay for another try.
TEST_F(PemUpdateTest, ARefusedRenameTellsTheFingerprintsOfWhatWasPublished) {
  const pem_set& set = *find_pem_set("updatetkepem");
  const pem_file& key = set.files()[0];
  const pem_file& services = set.files()[1];
  const struct {
    std::size_t refused;  // the file whose rename fails
    bool key_published;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    upload(key, "old key");
    upload(services, "old services");
    ASSERT_EQ(update("updatetkepem"), pem_success_reply(set));
    upload(key, "new key");
    upload(services, "new services");
    faulty_file_system faults;
    faults.fail(fs_op::rename, temporary_archive(set.files()[c.refused]));

    EXPECT_EQ(update("updatetkepem"), pem_fail_reply(set, set.files()[c.refused]));
    const std::string key_text = c.key_published ? "new key" : "old key";
    EXPECT_EQ(gunzip(key.published), key_text);
    EXPECT_EQ(gunzip(services.published), "old services");
    EXPECT_EQ(field(key), md5_hex(key_text));
    EXPECT_EQ(ini_value(key), md5_hex(key_text));
    EXPECT_EQ(field(services), md5_hex("old services"));
    EXPECT_EQ(ini_value(services), md5_hex("old services"));
    EXPECT_EQ(read_text(upload_path(key)), "new key");
    EXPECT_EQ(read_text(upload_path(services)), "new services");
    EXPECT_FALSE(fs::exists(temporary_archive(key)));
    // Left for start-up to publish when the key archive was.
    EXPECT_EQ(fs::exists(temporary_archive(services)), c.key_published);
    fs::remove(temporary_archive(services));
  }
}

// The gzip archive of `text`, as the update writes it.
std::string gzip_of(const std::string& text) {
  const std::string path = "gzip.tmp";
  gzFile file = gzopen(path.c_str(), "wb");
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
  std::string bytes = read_text(path);
  fs::remove(path);
  return bytes;
}

// What a crash can leave of an update of a two-file set, and what start-up
// makes of it: the set the devices then download, with its fingerprints.
TEST_F(PemUpdateTest, StartUpSettlesAnUpdateACrashCutShort) {
  const pem_set& set = *find_pem_set("updatetvapem");
  const pem_file& key = set.files()[0];
  const pem_file& services = set.files()[1];
  const std::string damaged = gzip_of("new services").substr(0, 12);
  const struct {
    const char* what;
    const char* key_temporary;       // left at the key file's temporary archive, or nullptr
    std::string services_temporary;  // left at the services file's, or empty
    bool new_key;
    bool new_services;
  } cases[] = {
      {"the key file half compressed", "\x1f\x8b half", "", false, false},
      {"both compressed, nothing published", "<whole>", gzip_of("new services"), false, false},
      {"the key archive published", nullptr, gzip_of("new services"), true, true},
      {"the key archive published, the other one damaged", nullptr, damaged, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(key.published, gzip_of(c.key_temporary == nullptr ? "new key" : "old key"));
    write_text(services.published, gzip_of("old services"));
    if (c.key_temporary != nullptr) {
      write_text(temporary_archive(key),
                 std::string(c.key_temporary) == "<whole>" ? gzip_of("new key") : c.key_temporary);
    }
    if (!c.services_temporary.empty())
      write_text(temporary_archive(services), c.services_temporary);
    // The ini file still holds the old set's fingerprints.
    for (const auto& [file, text] :
         {std::pair{&key, "old key"}, std::pair{&services, "old services"}}) {
      std::strcpy(pem_checksum_field(*file), md5_hex(text).c_str());
      write_ini_string("./quenlix.ini", file->section, file->key, md5_hex(text).c_str());
    }

    recover_pem_sets();
    const std::string key_text = c.new_key ? "new key" : "old key";
    const std::string services_text = c.new_services ? "new services" : "old services";
    EXPECT_EQ(gunzip(key.published), key_text);
    EXPECT_EQ(gunzip(services.published), services_text);
    EXPECT_FALSE(fs::exists(temporary_archive(key)));
    EXPECT_FALSE(fs::exists(temporary_archive(services)));
    EXPECT_EQ(field(key), md5_hex(key_text));
    EXPECT_EQ(field(services), md5_hex(services_text));
    EXPECT_EQ(ini_value(key), md5_hex(key_text));
    EXPECT_EQ(ini_value(services), md5_hex(services_text));
  }
}

// An archive that is missing or no whole gzip stream tells nothing of its
// content: its fingerprint stays as it was.
TEST_F(PemUpdateTest, StartUpKeepsTheFingerprintOfAMissingOrDamagedArchive) {
  const pem_file& missing = find_pem_set("updatepem")->files()[0];
  const pem_file& damaged = find_pem_set("updatenotificationpem")->files()[0];
  write_text(damaged.published, gzip_of("a certificate").substr(0, 15));
  std::strcpy(pem_checksum_field(missing), "0123456789abcdef0123456789abcdef");
  std::strcpy(pem_checksum_field(damaged), "fedcba9876543210fedcba9876543210");
  const std::string ini_before = read_text("quenlix.ini");

  recover_pem_sets();
  EXPECT_EQ(field(missing), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(field(damaged), "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
}

}  // namespace
