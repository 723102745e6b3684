// The listing of a CID's backups, which the restore page is greeted with.
#include "backup/listing.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "faulty_file_system.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a store of backups below its scratch directory, files of chosen size and date,
// and a call of list_backups whose return value is checked on the way.
class BackupListing : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(store()); }

  fs::path store() const { return scratch_.path() / "web" / "db_backup"; }

  // A file of `size` bytes in `cid`'s directory, modified at the given local
  // time.
  void add_file(const std::string& cid, const std::string& name, std::size_t size, int year = 2022,
                int month = 4, int day = 7, int hour = 9, int minute = 5) {
    fs::create_directories(store() / cid);
    const fs::path path = store() / cid / name;
    write_text(path, std::string(size, 'z'));
    // Set after the write, which would itself change the time. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(set_file_time(path, local_time(year, month, day, hour, minute)));
  }

  // The listing as list_backups appends it, run from the scratch
  // directory as the daemon runs from its working directory.
  std::string listing(const std::string& cid, const std::string& filter, int expected = 0) {
    working_dir here(scratch_.path());
    // Text already in the string shows that a listing is appended, and that a failed one leaves
    // the string as it was.
    std::string out = "<before>";
    EXPECT_EQ(list_backups(out, cid, filter), expected);
    return out;
  }

  scratch_dir scratch_;
};

// The order comes from the names, descending, and not from the file times: localcms.zip has the
// latest date but comes last, because '.' sorts below '_'.
TEST_F(BackupListing, ListsZipArchivesNewestFirstWithSizeAndDate) {
  add_file("A1", "localcms_20220407.zip", 7);
  add_file("A1", "localcms_20220408.zip", 8, 2022, 4, 8, 23, 59);
  add_file("A1", "localcms.zip", 3, 2022, 12, 31, 0, 0);
  add_file("A1", "MD5SUMS", 1);
  // The directory, the file inside it and the symbolic link must all be left out, although x.zip
  // and link.zip would pass the filter.
  fs::create_directories(store() / "A1" / "now");
  write_text(store() / "A1" / "now" / "x.zip", "x");
  fs::create_symlink("localcms.zip", store() / "A1" / "link.zip");

  // The expected text is a fragment, not a whole JSON document: it closes one brace more than it
  // opens and stops where the value of "action" must follow. Dates have a two-digit year and no
  // padding, so 9:05 is shown as 9:5.
  EXPECT_EQ(listing("A1", ".zip"),
            "<before>{\"CID\":\"A1\",\"file\":["
            "[\"localcms_20220408.zip\",\"8\",\"22/4/8 23:59\"],"
            "[\"localcms_20220407.zip\",\"7\",\"22/4/7 9:5\"],"
            "[\"localcms.zip\",\"3\",\"22/12/31 0:0\"]]},\"action\":");
}

// The filter may match anywhere in the name, so .zip.bak passes as well.
TEST_F(BackupListing, FilterIsASubstringTest) {
  add_file("A1", "localcms_20220407.zip.bak", 2);
  add_file("A1", "notes.txt", 2);
  EXPECT_EQ(listing("A1", ".zip"),
            "<before>{\"CID\":\"A1\",\"file\":["
            "[\"localcms_20220407.zip.bak\",\"2\",\"22/4/7 9:5\"]]},\"action\":");
}

TEST_F(BackupListing, EmptyFilterListsEveryFile) {
  add_file("A1", "b", 1);
  add_file("A1", "a", 2);
  EXPECT_EQ(listing("A1", ""),
            "<before>{\"CID\":\"A1\",\"file\":["
            "[\"b\",\"1\",\"22/4/7 9:5\"],[\"a\",\"2\",\"22/4/7 9:5\"]]},\"action\":");
}

// Digits are not compared as numbers: 9 comes before 10 because '9' is greater than '1'. The byte
// 0xc3 is 195 unsigned but would be -61 as a signed char, which would move that name from first to
// last.
TEST_F(BackupListing, NamesCompareByteByByte) {
  add_file("A1", "localcms_9.zip", 1);
  add_file("A1", "localcms_10.zip", 1);
  add_file("A1", "localcms_\xc3\xa9.zip", 1);
  const std::string out = listing("A1", ".zip");
  const std::size_t high = out.find("localcms_\xc3\xa9");
  const std::size_t nine = out.find("localcms_9");
  const std::size_t ten = out.find("localcms_10");
  EXPECT_LT(high, nine) << "bytes above 0x7f sort as unsigned";
  EXPECT_LT(nine, ten);
}

// The name is 9 + 60 + 4 = 73 bytes long.
TEST_F(BackupListing, LongNamesAreListedWhole) {
  const std::string name = "localcms_" + std::string(60, '7') + ".zip";
  add_file("A1", name, 1);
  EXPECT_NE(listing("A1", ".zip").find("[\"" + name + "\""), std::string::npos);
}

TEST_F(BackupListing, NamesAreEscapedInTheirQuotes) {
  add_file("A1", "a\"b.zip", 1);
  EXPECT_NE(listing("A1", ".zip").find("[\"a\\\"b.zip\""), std::string::npos);
}

TEST_F(BackupListing, MissingCidDirectoryIsCreatedEmpty) {
  EXPECT_EQ(listing("NEW1", ".zip"), "<before>{\"CID\":\"NEW1\",\"file\":[]},\"action\":");
  EXPECT_TRUE(fs::is_directory(store() / "NEW1"));
}

// An empty CID adds nothing to the path, so add_file writes into the store itself. A1 is missing
// from the listing because it is a directory.
TEST_F(BackupListing, EmptyCidListsTheTopOfTheStore) {
  add_file("", "db_backup.ini", 13);
  add_file("A1", "localcms.zip", 1);
  EXPECT_EQ(listing("", ""),
            "<before>{\"CID\":\"\",\"file\":[[\"db_backup.ini\",\"13\",\"22/4/7 9:5\"]]},"
            "\"action\":");
}

TEST_F(BackupListing, DirectoryThatCannotBeMadeAppendsNothing) {
  // With the parents gone too, making A1 fails, and the missing parents must not be created on the
  // way.
  fs::remove_all(scratch_.path() / "web");
  EXPECT_EQ(listing("A1", ".zip", -1), "<before>");
  EXPECT_FALSE(fs::exists(scratch_.path() / "web"));
}

// A file whose status cannot be read is still listed, without size or date.
TEST_F(BackupListing, FileWithoutStatusIsListedWithoutSizeOrDate) {
  add_file("A1", "localcms_1.zip", 7);
  add_file("A1", "localcms_2.zip", 8);
  faulty_file_system faults;
  // Only the second file's status fails. It keeps its place at the top, since the order needs
  // nothing but the name.
  faults.fail(fs_op::status, "localcms_2.zip");
  EXPECT_EQ(listing("A1", ".zip"),
            "<before>{\"CID\":\"A1\",\"file\":["
            "[\"localcms_2.zip\",\"0\",\"\"],"
            "[\"localcms_1.zip\",\"7\",\"22/4/7 9:5\"]]},\"action\":");
}

TEST_F(BackupListing, DirectoryThatCannotBeListedAfterItsMakingAppendsNothing) {
  faulty_file_system faults;
  // The fault hits both attempts: the one before the directory is made and the one after. The new
  // directory stays behind even though the call returns -1.
  faults.fail(fs_op::list_directory, "NEW1");
  EXPECT_EQ(listing("NEW1", ".zip", -1), "<before>");
  EXPECT_EQ(faults.calls(fs_op::list_directory, "NEW1"), 2) << "tried again once it was made";
  EXPECT_TRUE(fs::is_directory(store() / "NEW1"));
}

struct refused_cid {
  const char* name;
  const char* cid;
};

// Failures name the case, not its bytes.
void PrintTo(const refused_cid& c, std::ostream* out) { *out << c.name; }

class RefusedCid : public BackupListing, public testing::WithParamInterface<refused_cid> {};

TEST_P(RefusedCid, IsNeverUsedAsAPath) {
  // Gives the store exactly one entry, so that the checks below notice an added or a removed one.
  // The empty filter rules out that a refusal is merely a filter without matches.
  add_file("A1", "localcms.zip", 1);
  EXPECT_EQ(listing(GetParam().cid, "", -1), "<before>");
  EXPECT_EQ(fs::directory_iterator(store())->path().filename(), "A1");
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), 1)
      << "no directory was created";
}

const refused_cid kRefused[] = {
    {"Slash", "A1/now"}, {"Backslash", "A1\\x"},  {"Dot", "."},
    {"DotDot", ".."},    {"Escape", "../../etc"}, {"LeadingSlash", "/tmp"},
};

INSTANTIATE_TEST_SUITE_P(Cids, RefusedCid, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the formatting step directly, without a file system, and shows that the CID is escaped
// just as file names are.
TEST(BackupListingText, EmptyListingKeepsTheShape) {
  std::string out;
  append_backup_listing(out, "A\"1", {});
  EXPECT_EQ(out, "{\"CID\":\"A\\\"1\",\"file\":[]},\"action\":");
}

}  // namespace
}  // namespace quenlix::test
