/*
 * Runs the backup catalogue's request handlers against a real directory tree and compares both the
 * return code and the exact reply text. A fixture builds the store below a scratch directory and
 * makes that the working directory, so the relative paths in the tests resolve inside it. The list
 * tests share one set of expected rows, derived from the sizes, names and common timestamp of the
 * fixture's files. A derived fixture adds the key setup that encrypted CIDs need, and the checksum
 * tests write a catalogue file of their own or go without one.
 */
#include "backup/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "http/rest_dispatcher.h"
#include "runtime/config.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenlix::test::scratch_dir;
using quenlix::test::working_dir;
using quenlix::test::write_text;

// Seconds since the epoch of 7 April 2022 at 09:05 local time.
time_t april_7_0905() { return quenlix::test::local_time(2022, 4, 7, 9, 5); }

// The percent-encoded form of `text` for a query string.
std::string url_encode(const std::string& text) {
  // The loop takes unsigned char because std::isalnum is undefined for negative values. Every byte
  // outside letters, digits and the three marks is escaped, so the Base64 characters '+', '/' and
  // '=' become %2B, %2F and %3D and survive URL decoding.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating null.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// A backup store in the scratch directory, the process working there. CID A1
// holds two timestamped archives, the copy localcms.zip, a kept-aside
// archive, a text file and the directory now/, all dated 7 April 2022 09:05.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path store = scratch_.path() / "web" / "db_backup";
    fs::create_directories(store / "A1" / "now");
    // The length of each text is the size its row must show: 7, 11, 0, 3 and 2 bytes.
    write_text(store / "A1" / "localcms_20220407.zip", "1234567");
    write_text(store / "A1" / "localcms_20220408.zip", "12345678901");
    write_text(store / "A1" / "localcms.zip", "");
    write_text(store / "A1" / "localcms_20220401.zip.bak", "123");
    write_text(store / "A1" / "notes.txt", "12");
    // Times are set after the writing, which would otherwise move them to the present. With one
    // time for all files, the expected order can't come from their dates.
    for (const char* name : {"localcms_20220407.zip", "localcms_20220408.zip", "localcms.zip",
                             "localcms_20220401.zip.bak", "notes.txt"}) {
      ASSERT_TRUE(quenlix::test::set_file_time(store / "A1" / name, april_7_0905()));
    }
  }

  // Must stay declared before here_, whose initialiser uses its path; members are constructed in
  // declaration order.
  scratch_dir scratch_;
  working_dir here_{scratch_.path()};
};

// The date is unpadded and its year has two digits: 2022-04-07 09:05 reads 22/4/7 9:5.
constexpr const char* kDate = "22/4/7 9:5";

std::string row(const std::string& name, const std::string& size) {
  return "[\"" + name + "\",\"" + size + "\",\"" + kDate + "\"]";
}

// Rows stand in descending name order. '_' sorts above '.', so localcms.zip comes last. The
// .zip.bak file belongs here too, as the filter matches inside a name and not just at its end.
const std::string kZipRows = row("localcms_20220408.zip", "11") + "," +
                             row("localcms_20220407.zip", "7") + "," +
                             row("localcms_20220401.zip.bak", "3") + "," +
                             row("localcms.zip", "0");
// Without a filter notes.txt joins at the front, 'n' being above 'l'. The directory now/ has no
// row. This must follow kZipRows, since both are initialised at run time in order of definition.
const std::string kAllRows = row("notes.txt", "2") + "," + kZipRows;

// One request and its whole expected reply. The reply is a fragment, not a complete JSON document:
// a value, then usually the action member.
struct list_case {
  const char* label;
  std::string params;
  int result;
  std::string output;
};

TEST_F(CatalogueTest, RestoreListAnswersEveryRequestShape) {
  // 32 characters is already too long for either parameter. An absent CID still returns 0 with an
  // empty object, while a refused one returns -1 with the bare action name.
  const std::string over_long_cid(32, 'A');
  const std::string over_long_filter = std::string(32, 'z');
  const std::vector<list_case> cases = {
      {"zip filter, newest first", "CID=A1&Filter=.zip", 0,
       "{\"CID\":\"A1\",\"file\":[" + kZipRows + "]},\"action\":\"getDBRestoreList\""},
      {"no filter lists every regular file", "CID=A1", 0,
       "{\"CID\":\"A1\",\"file\":[" + kAllRows + "]},\"action\":\"getDBRestoreList\""},
      {"names compare without regard to case", "cid=A1&filter=.txt", 0,
       "{\"CID\":\"A1\",\"file\":[" + row("notes.txt", "2") +
           "]},\"action\":\"getDBRestoreList\""},
      {"an over-long filter counts as absent", "CID=A1&Filter=" + over_long_filter, 0,
       "{\"CID\":\"A1\",\"file\":[" + kAllRows + "]},\"action\":\"getDBRestoreList\""},
      {"a new CID gets an empty directory", "CID=B2&Filter=.zip", 0,
       "{\"CID\":\"B2\",\"file\":[]},\"action\":\"getDBRestoreList\""},
      {"no CID", "Filter=.zip", 0, "{},\"action\":\"getDBRestoreList\""},
      {"no parameters", "", 0, "{},\"action\":\"getDBRestoreList\""},
      {"an over-long CID counts as absent", "CID=" + over_long_cid, 0,
       "{},\"action\":\"getDBRestoreList\""},
      {"a parent CID is refused", "CID=..", -1, "\"getDBRestoreList\""},
      {"a CID with a slash is refused", "CID=..%2Fweb", -1, "\"getDBRestoreList\""},
      {"a CID with a backslash is refused", "CID=a%5Cb", -1, "\"getDBRestoreList\""},
  };
  for (const list_case& c : cases) {
    std::string out;
    EXPECT_EQ(getdbrestorelist(out, c.params), c.result) << c.label;
    EXPECT_EQ(out, c.output) << c.label;
  }
  // Listing an unknown CID creates its directory. A backslash is an ordinary file name character
  // on POSIX, so an accepted a%5Cb would have left a directory of that name.
  EXPECT_TRUE(fs::is_directory("web/db_backup/B2"));
  EXPECT_FALSE(fs::exists("web/db_backup/a\\b"));
}

TEST_F(CatalogueTest, RestoreListFailsWhenTheDirectoryCannotBeMade) {
  // A regular file in place of the store makes creating A1 below it fail whatever the user's
  // permissions are.
  fs::remove_all("web/db_backup");
  write_text("web/db_backup", "");  // a file where the store should be
  std::string out;
  EXPECT_EQ(getdbrestorelist(out, "CID=A1"), -1);
  EXPECT_EQ(out, "\"getDBRestoreList\"");
}

class DbListTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Runs after the base SetUp; encryption in the tests and decryption in the handler then work
    // from the same configuration.
    ini_init((scratch_.path() / "missing.ini").c_str());  // the default key
  }

  static std::string tea_cid(const std::string& cid) {
    // EXPECT is used because ASSERT can't be used in a function that returns a value; an empty
    // text stands in after a failure.
    const std::optional<std::string> text = TeaEncrypt(cid);
    EXPECT_TRUE(text.has_value());
    return url_encode(text.value_or(""));
  }
};

TEST_F(DbListTest, ListsTheDecodedCidOrNamesTheFault) {
  // The faults come in stages: no usable CID, a text that doesn't decode, then a decoded name that
  // is refused. QUJD is valid Base64 for the 3 bytes "ABC", short of TEA's 8-byte block.
  const std::vector<list_case> cases = {
      {"zip filter", "CID=" + tea_cid("A1") + "&Filter=.zip", 0,
       "{\"CID\":\"A1\",\"file\":[" + kZipRows + "]},\"action\":\"getDBList\""},
      {"no filter", "Filter=&CID=" + tea_cid("A1"), 0,
       "{\"CID\":\"A1\",\"file\":[" + kAllRows + "]},\"action\":\"getDBList\""},
      {"no CID", "Filter=.zip", -1, "\"Data content error\",\"action\":\"getDBList\""},
      {"an over-long CID counts as absent", "CID=" + std::string(64, 'Q'), -1,
       "\"Data content error\",\"action\":\"getDBList\""},
      {"no Base64 at all", "CID=!!!!", -1, "\"CID decode fail\",\"action\":\"getDBList\""},
      {"not whole blocks", "CID=QUJD", -1, "\"CID decode fail\",\"action\":\"getDBList\""},
      {"a plain CID is not a TEA text", "CID=A1", -1,
       "\"CID decode fail\",\"action\":\"getDBList\""},
      {"a decoded parent CID is refused", "CID=" + tea_cid(".."), -1, "\"getDBList\""},
      {"a decoded path is refused", "CID=" + tea_cid("../x"), -1, "\"getDBList\""},
  };
  for (const list_case& c : cases) {
    std::string out;
    EXPECT_EQ(getDBListFun(out, c.params), c.result) << c.label;
    EXPECT_EQ(out, c.output) << c.label;
  }
  // From web/db_backup, the decoded "../x" would have led to web/x.
  EXPECT_FALSE(fs::exists("web/x"));
}

TEST_F(DbListTest, BlanksOfAnUnencodedTeaTextAreRepaired) {
  // Find a CID whose TEA text holds a '+', sent as it is: URL decoding
  // makes it a blank.
  for (int n = 0; n < 1000; ++n) {
    const std::string cid = "C" + std::to_string(n);
    // A failed encryption gives an empty text, which holds no '+' and is passed over.
    const std::string text = TeaEncrypt(cid).value_or("");
    if (text.find('+') == std::string::npos) continue;
    std::string out;
    // The text goes in without url_encode, since %2B would decode back to '+' and never become a
    // blank. The CID is new to the store, hence the empty file list.
    EXPECT_EQ(getDBListFun(out, "CID=" + text), 0) << text;
    EXPECT_EQ(out, "{\"CID\":\"" + cid + "\",\"file\":[]},\"action\":\"getDBList\"");
    return;
  }
  // Reached only when no candidate had a '+'; the handler was then not exercised, so the test is
  // skipped, not failed.
  GTEST_SKIP() << "no TEA text with a '+' among the CIDs tried";
}

struct md5_case {
  const char* label;
  std::string params;
  int result;
  std::string output;
};

// The reply when a parameter is missing or over-long or the flag doesn't begin with 0; it repeats
// none of the request's values.
constexpr const char* kNoChecksum = "{\"checksum\":\"\"},\"action\":\"getDBMD5\"";

// Values are inserted as they are, so a caller expecting an escaped quote passes it already
// escaped: S%221 decodes to S"1 and is expected as S\"1.
std::string md5_reply(const std::string& checksum, const std::string& serial,
                      const std::string& cid, const std::string& id) {
  return "{\"checksum\":\"" + checksum + "\",\"SerialNo\":\"" + serial + "\",\"CID\":\"" + cid +
         "\",\"ID\":\"" + id + "\"},\"action\":\"getDBMD5\"";
}

TEST_F(CatalogueTest, Md5AnswersFromTheCatalogueSectionOfTheCid) {
  // 40 characters, beyond the 33 that a reply keeps.
  const std::string long_value(40, 'f');
  write_text(kBackupCatalogue, "[A1]\nDBMD5=0123456789abcdef0123456789abcdef\n"
                               "[B2]\nDBMD5=" + long_value + "\n[C3]\nOther=1\n");
  // CID is left out so that each case can append its own, or none.
  const std::string base = "localdownloadDB=0&SerialNo=S1&ID=7";
  const std::vector<md5_case> cases = {
      {"recorded checksum", base + "&CID=A1", 0,
       md5_reply("0123456789abcdef0123456789abcdef", "S1", "A1", "7")},
      {"parameters in any order and case", "cid=A1&id=7&serialno=S1&LOCALDOWNLOADDB=0", 0,
       md5_reply("0123456789abcdef0123456789abcdef", "S1", "A1", "7")},
      {"only the first character of the flag counts", "localdownloadDB=0x&SerialNo=S1&ID=7&CID=A1",
       0, md5_reply("0123456789abcdef0123456789abcdef", "S1", "A1", "7")},
      {"a long value is cut to 33 characters", base + "&CID=B2", 0,
       md5_reply(long_value.substr(0, 33), "S1", "B2", "7")},
      {"a section without the key", base + "&CID=C3", -1, md5_reply("", "S1", "C3", "7")},
      {"a CID without a section", base + "&CID=Z9", -1, md5_reply("", "S1", "Z9", "7")},
      {"values are escaped inside their quotes", "localdownloadDB=0&SerialNo=S%221&ID=7&CID=Z9",
       -1, md5_reply("", "S\\\"1", "Z9", "7")},
      {"flag 1", "localdownloadDB=1&SerialNo=S1&ID=7&CID=A1", -1, kNoChecksum},
      {"empty flag", "localdownloadDB=&SerialNo=S1&ID=7&CID=A1", -1, kNoChecksum},
      {"no flag", "SerialNo=S1&ID=7&CID=A1", -1, kNoChecksum},
      {"an over-long flag", "localdownloadDB=00000000&SerialNo=S1&ID=7&CID=A1", -1, kNoChecksum},
      {"no SerialNo", "localdownloadDB=0&ID=7&CID=A1", -1, kNoChecksum},
      {"an over-long SerialNo", "localdownloadDB=0&SerialNo=" + std::string(32, 'S') +
       "&ID=7&CID=A1", -1, kNoChecksum},
      {"no ID", "localdownloadDB=0&SerialNo=S1&CID=A1", -1, kNoChecksum},
      {"an over-long ID", "localdownloadDB=0&SerialNo=S1&ID=" + std::string(16, '7') + "&CID=A1", -1,
       kNoChecksum},
      {"no CID", base, -1, kNoChecksum},
      {"an over-long CID", base + "&CID=" + std::string(16, 'A'), -1, kNoChecksum},
      {"no parameters", "", -1, kNoChecksum},
  };
  for (const md5_case& c : cases) {
    // A fresh, empty buffer for each case keeps one reply from passing as the next.
    char out[kRestBufferSize] = "";
    EXPECT_EQ(getDbMd5Fun(out, c.params), c.result) << c.label;
    EXPECT_EQ(std::string(out), c.output) << c.label;
  }
}

TEST_F(CatalogueTest, Md5WithoutACatalogueHasNoChecksum) {
  char out[kRestBufferSize] = "";
  // Calls the lookup directly with parsed values in the order serial number, CID, ID. The fixture
  // writes no catalogue, and the result equals that of a CID without a section: -1, with the
  // values still repeated.
  EXPECT_EQ(getdbmd5proc(out, "S1", "A1", "7"), -1);
  EXPECT_EQ(std::string(out), md5_reply("", "S1", "A1", "7"));
}

}  // namespace
