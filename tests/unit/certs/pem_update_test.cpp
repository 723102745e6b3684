// The certificate-set update, run in a scratch working directory laid out as
// the daemon's: uploads in ./web/file, archives under ./web/pem, fingerprints
// in ./quenlix.ini.
#include "certs/pem_update.h"

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "console/websocket_actions.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"
#include "md5_hex.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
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

std::string field(const pem_file& file) { return g_uConfig.*file.checksum; }

// A distinct PEM text per upload, so that no two sets can pass for each other.
std::string pem_text(const pem_file& file) {
  return std::string("-----BEGIN CERTIFICATE-----\n") + file.upload +
         "\n-----END CERTIFICATE-----\n";
}

class PemUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(log_dir_.file("log").c_str(), 0, 0), 1);
    logeger_option(0);  // bare messages
    for (const char* dir : {"web/file", "web/pem/Tirsa_Vantorel", "web/pem/Tirsa_Kelmo",
                            "web/pem/mosli_Vantorel", "web/pem/mosli_Kelmo"}) {
      fs::create_directories(dir);
    }
    write_text("quenlix.ini", "[System]\nSerialNo=20001A1B2C3D4\n");
    for (const pem_set& set : pem_sets()) {
      for (const pem_file& file : set.files) (g_uConfig.*file.checksum)[0] = '\0';
    }
  }
  void TearDown() override { logger_reset_for_test(); }

  std::string log() {
    logger_flush();
    return read_text(log_dir_.file("log"));
  }

  void upload(const pem_file& file, const std::string& text) { write_text(file.upload, text); }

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

TEST_F(PemUpdateTest, EverySetPublishesItsUploadsAndRecordsTheirFingerprints) {
  ASSERT_EQ(pem_sets().size(), 10u);
  for (const pem_set& set : pem_sets()) {
    SCOPED_TRACE(set.action);
    for (const pem_file& file : set.files) upload(file, pem_text(file));

    EXPECT_EQ(update(set.action), set.success_reply);
    for (const pem_file& file : set.files) {
      SCOPED_TRACE(file.upload);
      EXPECT_FALSE(fs::exists(file.upload));
      EXPECT_FALSE(fs::exists(file.temporary));
      // A device that gunzips the archive gets the fingerprint published.
      EXPECT_EQ(gunzip(file.published), pem_text(file));
      EXPECT_EQ(field(file), md5_hex(pem_text(file)));
      EXPECT_EQ(ini_value(file), md5_hex(pem_text(file)));
    }
  }
  // Sets 3 to 6 and 7 to 10 publish under the same names in directories of
  // their own: every archive is still the one its own set published.
  for (const pem_set& set : pem_sets()) {
    for (const pem_file& file : set.files) EXPECT_EQ(gunzip(file.published), pem_text(file));
  }
}

TEST_F(PemUpdateTest, RepeatingAnUpdateWithoutNewUploadsAnswersTheKeyFileFailure) {
  const pem_set& set = *find_pem_set("updatetkepem");
  for (const pem_file& file : set.files) upload(file, pem_text(file));
  ASSERT_EQ(update("updatetkepem"), set.success_reply);
  const std::string ini_before = read_text("quenlix.ini");

  EXPECT_EQ(update("updatetkepem"),
            "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem update fail!\"}");
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(gunzip(set.files[0].published), pem_text(set.files[0]));
}

TEST_F(PemUpdateTest, AMissingServicesFileChangesNothing) {
  const pem_set& set = *find_pem_set("updatemvantpem");
  const pem_file& key = set.files[0];
  upload(key, "new key");
  std::strcpy(g_uConfig.*key.checksum, "0123456789abcdef0123456789abcdef");
  const std::string ini_before = read_text("quenlix.ini");

  EXPECT_EQ(update("updatemvantpem"),
            "{\"action\":\"updatemvantpem\",\"data\":\"vantorel_m_services_nt.pem update fail!\"}");
  EXPECT_EQ(field(key), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(read_text(key.upload), "new key");
  EXPECT_FALSE(fs::exists(key.temporary));
  EXPECT_FALSE(fs::exists(key.published));
  // Nothing was logged of the key file either.
  EXPECT_EQ(log().find("Information for"), std::string::npos);
}

TEST_F(PemUpdateTest, SingleFileSetsAnswerTheirOwnFailure) {
  EXPECT_EQ(update("updatepem"),
            "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update fail!\"}");
  EXPECT_EQ(update("updatenotificationpem"),
            "{\"action\":\"updatenotificationpem\",\"data\":\"apns_notification.pem update fail!\"}");
  EXPECT_EQ(updateiospushpem(), -1);
  EXPECT_EQ(updateiosnotifipushpem(), -1);
}

TEST_F(PemUpdateTest, AnUnchangedUploadRepublishesWithoutWritingTheIniFile) {
  const pem_set& set = *find_pem_set("updatepem");
  upload(set.files[0], "same pem");
  ASSERT_EQ(update("updatepem"), set.success_reply);
  const auto written = fs::last_write_time("quenlix.ini");
  const std::string ini_before = read_text("quenlix.ini");
  fs::remove(set.files[0].published);

  upload(set.files[0], "same pem");
  EXPECT_EQ(update("updatepem"), set.success_reply);
  EXPECT_EQ(read_text("quenlix.ini"), ini_before);
  EXPECT_EQ(fs::last_write_time("quenlix.ini"), written);
  EXPECT_EQ(gunzip(set.files[0].published), "same pem");
}

TEST_F(PemUpdateTest, LogsTheStatusOfBothFilesAndTheMissingArchiveOfAFirstUpdate) {
  const pem_set& set = *find_pem_set("updatetvapem");
  upload(set.files[0], "12345");
  upload(set.files[1], "1234567");
  ASSERT_EQ(update("updatetvapem"), set.success_reply);

  const std::string text = log();
  const std::string key_status =
      "Information for ./web/file/vantorel_key.pem\n"
      "---------------------------\n"
      "File Size: \t\t5 bytes\n"
      "Number of Links: \t1\n"
      "File inode: \t\t";
  const std::string services_status =
      "Information for ./web/file/vantorel_services.pem\n"
      "---------------------------\n"
      "File Size: \t\t7 bytes\n"
      "Number of Links: \t1\n"
      "File inode: \t\t";
  const std::size_t start = text.find("Update Vantorel Tirsa IosPushKit Pem....\n");
  ASSERT_NE(start, std::string::npos) << text;
  const std::size_t key_at = text.find(key_status, start);
  ASSERT_NE(key_at, std::string::npos) << text;
  // The key file's inode line is followed by an empty line.
  const std::size_t key_end = text.find('\n', key_at + key_status.size());
  EXPECT_EQ(text.compare(key_end, 2, "\n\n"), 0) << text;
  const std::size_t services_at = text.find(services_status, key_end);
  ASSERT_NE(services_at, std::string::npos) << text;
  const std::size_t services_end = text.find('\n', services_at + services_status.size());
  EXPECT_NE(text.compare(services_end, 2, "\n\n"), 0) << text;
  // Neither archive existed yet: both deletes only log their failure.
  EXPECT_NE(text.find("Unable to delete the file\nUnable to delete the file\n", services_end),
            std::string::npos)
      << text;
}

// A temporary archive that cannot be written (a directory stands in its
// way, as a full disk would) must not cost the set its published archive,
// its upload or its fingerprint.
TEST_F(PemUpdateTest, AnUploadThatCannotBeCompressedLeavesEverythingInPlace) {
  const pem_set& set = *find_pem_set("updatetkentpem");
  for (const pem_file& file : set.files) upload(file, "old " + std::string(file.key));
  ASSERT_EQ(update("updatetkentpem"), set.success_reply);
  const std::string ini_before = read_text("quenlix.ini");

  struct blocked_case {
    std::size_t blocked;  // the file whose temporary archive cannot be written
    std::string reply;
  };
  const blocked_case cases[] = {
      {0, "{\"action\":\"updatetkentpem\",\"data\":\"kelmo_key_nt.pem update fail!\"}"},
      {1, "{\"action\":\"updatetkentpem\",\"data\":\"kelmo_services_nt.pem update fail!\"}"},
  };
  for (const blocked_case& c : cases) {
    SCOPED_TRACE(c.blocked);
    for (const pem_file& file : set.files) upload(file, "new " + std::string(file.key));
    fs::create_directory(set.files[c.blocked].temporary);

    EXPECT_EQ(update("updatetkentpem"), c.reply);
    for (const pem_file& file : set.files) {
      EXPECT_EQ(read_text(file.upload), "new " + std::string(file.key));
      EXPECT_EQ(gunzip(file.published), "old " + std::string(file.key));
      EXPECT_EQ(field(file), md5_hex("old " + std::string(file.key)));
    }
    EXPECT_EQ(read_text("quenlix.ini"), ini_before);
    EXPECT_FALSE(fs::exists(set.files[1 - c.blocked].temporary));
    fs::remove(set.files[c.blocked].temporary);
  }
}

TEST_F(PemUpdateTest, TheConsoleRoutesTheTenActionsHere) {
  const pem_set& set = *find_pem_set("updatemkepem");
  for (const pem_file& file : set.files) upload(file, pem_text(file));
  std::string reply;
  EXPECT_EQ(websocket_decode("{\"action\":\"updatemkepem\",\"data\":{}}", reply, "10.0.0.1:5000"),
            1);
  EXPECT_EQ(reply, set.success_reply);

  // An action is a set's only when it is equal to it.
  reply.clear();
  EXPECT_EQ(websocket_decode("{\"action\":\"updatemkepem \"}", reply, "10.0.0.1:5000"), 0);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(find_pem_set("updatePem"), nullptr);
}

}  // namespace
