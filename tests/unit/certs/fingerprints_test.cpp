// The fingerprints as the store reads them from the settings file, and the
// texts devices and the console get from them: the checksum queries, the
// console greeting, the download paths and the archive directories.
#include "certs/fingerprints.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "certs/checksum_query.h"
#include "http/rest_function.h"
#include "scratch_dir.h"

namespace {

using quenlix::test::scratch_dir;
using quenlix::test::write_text;

// Checks that the fingerprints read from a settings file reach the checksum queries and the
// greeting as exact text, and pins the download paths and archive directories. Each test of this
// fixture starts with `load`, which writes a scratch file and has it parsed; the store is then
// read back through free functions, not through the fixture. The fingerprints therefore outlive a
// test, and a new test must load before it looks at them. The two path tests at the end read fixed
// tables and need no fixture.
class FingerprintsTest : public testing::Test {
 protected:
  // Writes `text` as the settings file and reads the fingerprints from it.
  void load(const std::string& text) {
    write_text(ini_path_, text);
    read_certificate_checksums(ini_path_.c_str());
  }

  // Every fingerprint, in the table's order.
  static std::vector<std::string_view> all() {
    // The views own no characters, so use them before the next load.
    std::vector<std::string_view> values;
    for (const pem_set& set : pem_sets()) {
      for (const pem_file& file : set.files()) values.push_back(pem_checksum(file));
    }
    return values;
  }

  // Must stay declared before `ini_path_`: members are initialized in declaration order, and the
  // path is built by calling `dir_.file`.
  scratch_dir dir_;
  std::string ini_path_ = dir_.file("quenlix.ini");
};

// A settings file as installations have it, one distinct value per key; the
// last one needs escaping in JSON.
constexpr const char* kEveryKey =
    "[System]\nSerial_No=2001000000000\nPemMd5=f01\nNotifiPemMd5=f02\n"
    "[TirsaKelmo]\nKeyPemMd5=f03\nSevicePemMd5=f04\nKeyNtPemMd5=f07\nSeviceNtPemMd5=f08\n"
    "[TirsaVantorel]\nKeyPemMd5=f05\nSevicePemMd5=f06\nKeyNtPemMd5=f09\nSeviceNtPemMd5=f10\n"
    "[MosliKelmo]\nKeyPemMd5=f11\nSevicePemMd5=f12\nKeyNtPemMd5=f15\nSeviceNtPemMd5=f16\n"
    "[MosliVantorel]\nKeyPemMd5=f13\nSevicePemMd5=f14\nKeyNtPemMd5=f17\nSeviceNtPemMd5=f\\18\n";

// The values are numbered in greeting order, not in the order of the file: the [TirsaKelmo]
// section holds f03, f04, f07 and f08, so a mixed-up section or key shows as a wrong number. The
// last value is f\18 in the file, with one backslash, and must come out with two.
TEST_F(FingerprintsTest, TheGreetingShowsEveryKeysFingerprintUnderItsGreetingKey) {
  load(kEveryKey);

  EXPECT_EQ(checksum_greeting(),
            R"({"action":"fileupload","PEMMD5":"f01","NOTIFIPEMMD5":"f02","TKEKPEMMD5":"f03",)"
            R"("TKESPEMMD5":"f04","TVAKPEMMD5":"f05","TVASPEMMD5":"f06","TKEKNPEMMD5":"f07",)"
            R"("TKESNPEMMD5":"f08","TVAKNPEMMD5":"f09","TVASNPEMMD5":"f10","MKEKPEMMD5":"f11",)"
            R"("MKESPEMMD5":"f12","MVAKPEMMD5":"f13","MVASPEMMD5":"f14","MKEKNPEMMD5":"f15",)"
            R"("MKESNPEMMD5":"f16","MVAKNPEMMD5":"f17","MVASNPEMMD5":"f\\18"})");
}

// Answers are compared character by character, including the place of "action" after the object's
// closing brace. The ten single-set queries come first, in the sets' order, and the combined one
// last.
TEST_F(FingerprintsTest, EachQueryAnswersItsSetsFingerprints) {
  load(kEveryKey);
  const struct {
    std::string_view path;
    std::string_view answer;
  } expected[] = {
      {"/api/v1/getIosPemChecksum", R"({"checksum":"f01"},"action":"getIosPemChecksum")"},
      {"/api/v1/getIosNotifiPemChecksum",
       R"({"checksum":"f02"},"action":"getIosNotifiPemChecksum")"},
      {"/api/v1/getTirsaKeIosPemChecksum",
       R"({"keychecksum":"f03","servicechecksum":"f04"},"action":"getTirsaKeIosPemChecksum")"},
      {"/api/v1/getTirsaVaIosPemChecksum",
       R"({"keychecksum":"f05","servicechecksum":"f06"},"action":"getTirsaVaIosPemChecksum")"},
      {"/api/v1/getTirsaKeIosNtPemChecksum",
       R"({"keychecksum":"f07","servicechecksum":"f08"},"action":"getTirsaKeIosNtPemChecksum")"},
      {"/api/v1/getTirsaVaIosNtPemChecksum",
       R"({"keychecksum":"f09","servicechecksum":"f10"},"action":"getTirsaVaIosNtPemChecksum")"},
      {"/api/v1/getmosliKeIosPemChecksum",
       R"({"keychecksum":"f11","servicechecksum":"f12"},"action":"getmosliKeIosPemChecksum")"},
      {"/api/v1/getmosliVaIosPemChecksum",
       R"({"keychecksum":"f13","servicechecksum":"f14"},"action":"getmosliVaIosPemChecksum")"},
      {"/api/v1/getmosliKeIosNtPemChecksum",
       R"({"keychecksum":"f15","servicechecksum":"f16"},"action":"getmosliKeIosNtPemChecksum")"},
      {"/api/v1/getmosliVaIosNtPemChecksum",
       R"({"keychecksum":"f17","servicechecksum":"f\\18"},"action":"getmosliVaIosNtPemChecksum")"},
      // Sets 1 to 6 only, the Tirsa objects not in the sets' order.
      {"/api/v1/getAllPemChecksum",
       R"({"CommunityPEMMD5":{"apchecksum":"f01","ntchecksum":"f02"},)"
       R"("TirsaKeApPEMMD5":{"keychecksum":"f03","servicechecksum":"f04"},)"
       R"("TirsaKeNtPEMMD5":{"keychecksum":"f07","servicechecksum":"f08"},)"
       R"("TirsaVaApPEMMD5":{"keychecksum":"f05","servicechecksum":"f06"},)"
       R"("TirsaVaNtPEMMD5":{"keychecksum":"f09","servicechecksum":"f10"}},)"
       R"("action":"getAllPemChecksum")"},
  };

  const std::span<const rest_row> rows = checksum_query_rows();
  // Fatal because the loop indexes `expected` by the row count. A new query needs its entry at the
  // same position, since rows are matched by index.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(rows[i].path, expected[i].path);
    // This and the null check are fatal because `fixed` is called next.
    ASSERT_EQ(rows[i].kind, kRestFixed);
    ASSERT_NE(rows[i].fixed, nullptr);
    // Zeroed for each row, so the previous row's answer cannot pass for this one.
    char out[kRestBufferSize] = {};
    // Parameters change nothing in the answer.
    EXPECT_EQ(rows[i].fixed(out, "SerialNo=2001000000001"), 0);
    EXPECT_EQ(std::string_view(out), expected[i].answer);
  }
}

// A key absent from the file reads as an empty string, and the query still succeeds with return
// value 0 and an empty checksum.
TEST_F(FingerprintsTest, AFreshInstallationAnswersEmptyFingerprints) {
  load("[System]\nSerial_No=2001000000000\n");

  for (std::string_view value : all()) EXPECT_EQ(value, "");
  char out[kRestBufferSize] = {};
  ASSERT_EQ(checksum_query_rows()[0].fixed(out, ""), 0);
  EXPECT_STREQ(out, R"({"checksum":""},"action":"getIosPemChecksum")");
}

// Loading all eighteen values first is what gives the test its force: a read that left the old
// values alone when the file is missing would otherwise go unnoticed.
TEST_F(FingerprintsTest, AMissingFileEmptiesEveryFingerprint) {
  load(kEveryKey);
  read_certificate_checksums(dir_.file("absent.ini").c_str());

  for (std::string_view value : all()) EXPECT_EQ(value, "");
}

// The settings key really is "SevicePemMd5", and installed files use it, so correcting the
// spelling in the table would lose their values. The value here is 32 characters and would fit, so
// only the key's name can explain the empty result.
TEST_F(FingerprintsTest, ServiceSpelledCorrectlyIsNotTheKey) {
  load("[TirsaKelmo]\nServicePemMd5=0123456789abcdef0123456789abcdef\n");

  EXPECT_EQ(pem_checksum(find_pem_set("updatetkepem")->files()[1]), "");
}

// An MD5 in hex takes 32 characters, so a real fingerprint fits whole. Of the 40 given here, the
// first 32 and the "0" after them are kept.
TEST_F(FingerprintsTest, AFingerprintLongerThanItsFieldIsCutTo33Characters) {
  const std::string forty = "0123456789abcdef0123456789abcdef01234567";
  load("[MosliVantorel]\nSeviceNtPemMd5=" + forty + "\n");

  EXPECT_EQ(pem_checksum(find_pem_set("updatemvantpem")->files()[1]), forty.substr(0, 33));
}

// The paths follow the order of the fingerprints: the third is the archive whose fingerprint is
// f03 above. Tirsa and mosli archives share file names and differ only by directory, whose upper
// and lower case counts.
TEST(CertificatePathsTest, DevicesDownloadEveryArchiveUnderTodaysPaths) {
  const std::span<const std::string_view> paths = certificate_download_paths();
  EXPECT_EQ(std::vector<std::string_view>(paths.begin(), paths.end()),
            (std::vector<std::string_view>{"/pem/apns_pushkit.pem.gz", "/pem/apns_notification.pem.gz",
                          "/pem/Tirsa_Kelmo/kelmo_key.pem.gz",
                          "/pem/Tirsa_Kelmo/kelmo_services.pem.gz",
                          "/pem/Tirsa_Vantorel/vantorel_key.pem.gz",
                          "/pem/Tirsa_Vantorel/vantorel_services.pem.gz",
                          "/pem/Tirsa_Kelmo/kelmo_key_nt.pem.gz",
                          "/pem/Tirsa_Kelmo/kelmo_services_nt.pem.gz",
                          "/pem/Tirsa_Vantorel/vantorel_key_nt.pem.gz",
                          "/pem/Tirsa_Vantorel/vantorel_services_nt.pem.gz",
                          "/pem/mosli_Kelmo/kelmo_key.pem.gz",
                          "/pem/mosli_Kelmo/kelmo_services.pem.gz",
                          "/pem/mosli_Vantorel/vantorel_key.pem.gz",
                          "/pem/mosli_Vantorel/vantorel_services.pem.gz",
                          "/pem/mosli_Kelmo/kelmo_key_nt.pem.gz",
                          "/pem/mosli_Kelmo/kelmo_services_nt.pem.gz",
                          "/pem/mosli_Vantorel/vantorel_key_nt.pem.gz",
                          "/pem/mosli_Vantorel/vantorel_services_nt.pem.gz"}));
}

// Four directories serve eight sets, because the nt archives lie beside the others; the two apns
// archives sit directly in pem. Vantorel comes before Kelmo here, the reverse of the download
// paths.
TEST(CertificatePathsTest, StartUpCreatesTheArchiveDirectoriesInTodaysOrder) {
  const std::span<const char* const> dirs = certificate_dirs();
  // Converting to string views makes the comparison one of text; the `const char*` entries
  // themselves would compare as pointers.
  EXPECT_EQ(std::vector<std::string_view>(dirs.begin(), dirs.end()),
            (std::vector<std::string_view>{"./web/pem/Tirsa_Vantorel", "./web/pem/Tirsa_Kelmo",
                                           "./web/pem/mosli_Vantorel", "./web/pem/mosli_Kelmo"}));
}

}  // namespace
