/*
 * Tests the pruning of old backup archives, called directly through autoKillBackupFile and through
 * the request handler autoKillBackupFileFun. The fixture builds a store under web/db_backup in the
 * scratch directory and makes that scratch directory the current one, so the code finds the store
 * by relative path. A test adds dated archives, prunes with a name pattern and a number to keep,
 * then compares the names left with those expected. The files localcms.zip and
 * now/localcms_inside.zip are there as bystanders: the first lacks the underscore of the usual
 * pattern, the second lies one level too deep.
 */
#include "backup/retention.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "backup_test_support.h"
#include "faulty_file_system.h"

namespace {

namespace fs = std::filesystem;
using backup_test::Contains;
using backup_test::LoggedTest;
using quenlix::test::working_dir;
using quenlix::test::write_text;

// "localcms_20220401_120000.zip" and so on: a timestamp per day.
std::string archive_name(int day) {
  char name[64];
  std::snprintf(name, sizeof name, "localcms_202204%02d_120000.zip", day);
  return name;
}

// A backup store in the scratch directory with CID A1 holding `archives`
// timestamped archives (days 1 to `archives`), localcms.zip and now/.
class RetentionTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    cwd_ = std::make_unique<working_dir>(dir_.path());
    fs::create_directories(cid_dir_ / "now" / "localcms");
    write_text(cid_dir_ / "localcms.zip", "latest");
    // This name matches the pattern "localcms_", so it would be deleted if pruning went down into
    // subdirectories.
    write_text(cid_dir_ / "now" / "localcms_inside.zip", "unpacked");
  }
  void TearDown() override {
    cwd_.reset();
    LoggedTest::TearDown();
  }

  void add_archives(int count) {
    for (int day = 1; day <= count; ++day) write_text(cid_dir_ / archive_name(day), "zip");
  }
  // Lists one level only, with directories included, so now/ counts as one name.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(cid_dir_)) found.insert(entry.path().filename().string());
    return found;
  }

  // Built from dir_, which belongs to the base class and is therefore already constructed.
  fs::path cid_dir_ = dir_.path() / "web" / "db_backup" / "A1";

 private:
  std::unique_ptr<working_dir> cwd_;
};

// The expected `killed` is the number of archives less those kept, where a negative `keep` counts
// as 0 and the result does not drop below 0: 25 and 20 give 5, 3 and 20 give 0, 4 and -3 give 4.
struct keep_case {
  const char* name;
  int archives;
  int keep;
  int killed;
};

class KeepNewest : public RetentionTest, public ::testing::WithParamInterface<keep_case> {};

TEST_P(KeepNewest, DeletesAllButTheNewestArchives) {
  add_archives(GetParam().archives);
  EXPECT_EQ(autoKillBackupFile("A1", "localcms_", GetParam().keep), GetParam().killed);

  std::set<std::string> expected{"localcms.zip", "now"};
  // The oldest go first, so the survivors start right after the killed ones: with 25 archives and
  // 5 killed, days 6 to 25 remain.
  for (int day = GetParam().killed + 1; day <= GetParam().archives; ++day) expected.insert(archive_name(day));
  EXPECT_EQ(names(), expected);
  EXPECT_TRUE(fs::exists(cid_dir_ / "now" / "localcms_inside.zip"));
  // The line is logged even when the count is 0, unlike for a directory that is missing or cannot
  // be listed.
  EXPECT_TRUE(Contains(log(), "kill " + std::to_string(GetParam().killed) + " backup db file\n"));
}

INSTANTIATE_TEST_SUITE_P(Counts, KeepNewest,
                         ::testing::Values(keep_case{"TwentyFiveKeepTwenty", 25, 20, 5},
                                           keep_case{"TwentyKeepTwenty", 20, 20, 0},
                                           keep_case{"FewerThanKept", 3, 20, 0},
                                           keep_case{"KeepZero", 25, 0, 25},
                                           keep_case{"KeepNegative", 4, -3, 4},
                                           keep_case{"KeepOne", 4, 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, NamesCompareByteByByte) {
  write_text(cid_dir_ / "localcms_9.zip", "zip");
  write_text(cid_dir_ / "localcms_10.zip", "zip");
  EXPECT_EQ(autoKillBackupFile("A1", "localcms_", 1), 1);
  // The character '9' is greater than '1', so localcms_9 ranks as the newer one although 10 is the
  // larger number. Only names padded to equal width sort by date.
  EXPECT_TRUE(fs::exists(cid_dir_ / "localcms_9.zip"));
  EXPECT_FALSE(fs::exists(cid_dir_ / "localcms_10.zip"));
}

TEST_F(RetentionTest, EmptyPatternMatchesEveryRegularFile) {
  add_archives(2);
  // The two archives and localcms.zip make three; the directory now/ is not a regular file and
  // stays.
  EXPECT_EQ(autoKillBackupFile("A1", "", 0), 3);
  EXPECT_EQ(names(), (std::set<std::string>{"now"}));
}

TEST_F(RetentionTest, LongNamesAreDeletedWhole) {
  const std::string name = "localcms_" + std::string(80, '7') + ".zip";
  write_text(cid_dir_ / name, "zip");
  EXPECT_EQ(autoKillBackupFile("A1", "localcms_", 0), 1);
  // The return value alone would not prove this, because a file that could not be deleted is
  // counted too. A name cut short anywhere on the way would leave this 93-character one in place.
  EXPECT_FALSE(fs::exists(cid_dir_ / name));
}

TEST_F(RetentionTest, MissingDirectoryDeletesNothingQuietly) {
  EXPECT_EQ(autoKillBackupFile("B2", "localcms_", 0), 0);
  // Returning 0 also happens when there is simply nothing to prune; the absent log line is what
  // tells the two apart.
  EXPECT_FALSE(Contains(log(), "backup db file"));
}

TEST_F(RetentionTest, CidThatIsNotAPlainNameIsNeverUsed) {
  write_text(dir_.path() / "web" / "db_backup" / "localcms_outside.zip", "zip");
  // ".", "A1/.." and "../db_backup" all lead back to the store, where the file written above
  // matches the pattern. With 0 to keep, it would be deleted if such a CID were used as a path.
  for (const char* cid : {".", "..", "A1/..", "../db_backup", "A1/"}) {
    EXPECT_EQ(autoKillBackupFile(cid, "localcms_", 0), 0) << cid;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "web" / "db_backup" / "localcms_outside.zip"));
  EXPECT_EQ(names().size(), 2u);  // A1 as it was: localcms.zip and now/
}

// Uploads without a CID keep their archives in the store itself; they are
// pruned there, and the CID directories, the catalogue and localcms.zip stay.
TEST_F(RetentionTest, EmptyCidPrunesTheStoreItself) {
  const fs::path store = dir_.path() / "web" / "db_backup";
  add_archives(3);
  for (int day = 1; day <= 22; ++day) write_text(store / archive_name(day), "zip");
  write_text(store / "localcms.zip", "latest");
  write_text(store / "db_backup.ini", "[A1]\nDBMD5=x\n");

  // Of the 22 archives in the store 20 stay, so days 1 and 2 go. The three in A1 do not add to the
  // count.
  EXPECT_EQ(autoKillBackupFile("", "localcms_", 20), 2);
  EXPECT_FALSE(fs::exists(store / archive_name(1)));
  EXPECT_FALSE(fs::exists(store / archive_name(2)));
  EXPECT_TRUE(fs::exists(store / archive_name(3)));
  EXPECT_TRUE(fs::exists(store / "localcms.zip"));
  EXPECT_TRUE(fs::exists(store / "db_backup.ini"));
  EXPECT_EQ(names().size(), 5u);  // A1: its three archives, localcms.zip and now/
}

// A file that cannot be deleted still counts among those killed.
TEST_F(RetentionTest, FileThatCannotBeDeletedIsStillCounted) {
  add_archives(3);
  quenlix::test::faulty_file_system faults;
  faults.fail(quenlix::test::fs_op::remove, archive_name(1), std::errc::permission_denied);

  // Three archives with one kept select days 1 and 2. The refused deletion of day 1 must not stop
  // that of day 2.
  EXPECT_EQ(autoKillBackupFile("A1", "localcms_", 1), 2);

  EXPECT_TRUE(fs::exists(cid_dir_ / archive_name(1)));
  EXPECT_FALSE(fs::exists(cid_dir_ / archive_name(2)));
  EXPECT_TRUE(fs::exists(cid_dir_ / archive_name(3)));
  const std::string lines = log();
  EXPECT_TRUE(Contains(lines, "Unable to delete the file\n"));
  EXPECT_TRUE(Contains(lines, "kill 2 backup db file\n"));
}

TEST_F(RetentionTest, DirectoryThatCannotBeListedDeletesNothingQuietly) {
  add_archives(3);
  quenlix::test::faulty_file_system faults;
  faults.fail(quenlix::test::fs_op::list_directory, "A1");

  EXPECT_EQ(autoKillBackupFile("A1", "localcms_", 0), 0);

  EXPECT_EQ(names().size(), 5u);
  // No deletion was even attempted, which is stronger than finding the files still there.
  EXPECT_EQ(faults.calls(quenlix::test::fs_op::remove), 0);
  EXPECT_FALSE(Contains(log(), "backup db file"));
}

// The sign is the reverse of strcmp's, so sorting with this function puts the newest timestamp at
// the front.
TEST(FilenameCmp, PutsGreaterNamesFirst) {
  EXPECT_LT(filename_cmp("localcms_2", "localcms_1"), 0);
  EXPECT_GT(filename_cmp("localcms_1", "localcms_2"), 0);
  EXPECT_EQ(filename_cmp("localcms_1", "localcms_1"), 0);
}

struct request_case {
  const char* name;
  const char* params;
  int result;
  const char* reply;
  int left;  // timestamped archives left of 25
};

class RetentionRequest : public RetentionTest, public ::testing::WithParamInterface<request_case> {};

TEST_P(RetentionRequest, AnswersAndPrunes) {
  add_archives(25);
  std::string out;
  EXPECT_EQ(autoKillBackupFileFun(out, GetParam().params), GetParam().result);
  EXPECT_EQ(out, GetParam().reply);
  // The two extra names are localcms.zip and now/.
  EXPECT_EQ(names().size(), static_cast<std::size_t>(GetParam().left) + 2);
  EXPECT_TRUE(fs::exists(cid_dir_ / "localcms.zip"));
}

// The reply is a fragment without braces that starts with a bare string, and the comparison is
// exact, including the quotes.
constexpr const char* kDataError = "\"Data content error\",\"action\":\"autoKillBackupFile\"";

// A Count that is not a number acts as 0 and deletes everything, whereas a missing Count is
// refused. An unknown CID is a success with 0 files. In "A1%2F.." the slash is percent-encoded, so
// the check must hold for the decoded value. A CID that climbs gives -1 here, while
// autoKillBackupFile itself returns 0 for it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RetentionRequest,
    ::testing::Values(
        request_case{"KeepsTwenty", "Count=20&CID=A1", 0, "\"kill 5 files\",\"action\":\"autoKillBackupFile\"", 20},
        request_case{"CountZeroKillsAll", "CID=A1&Count=0", 0, "\"kill 25 files\",\"action\":\"autoKillBackupFile\"", 0},
        request_case{"CountNotANumberKillsAll", "Count=many&CID=A1", 0,
                     "\"kill 25 files\",\"action\":\"autoKillBackupFile\"", 0},
        request_case{"UnknownCidKillsNothing", "Count=1&CID=B2", 0, "\"kill 0 files\",\"action\":\"autoKillBackupFile\"", 25},
        request_case{"NoCount", "CID=A1", -1, kDataError, 25},
        request_case{"NoCid", "Count=1", -1, kDataError, 25},
        request_case{"NoParameters", "", -1, kDataError, 25},
        request_case{"CidWithSlash", "Count=0&CID=A1%2F..", -1, kDataError, 25},
        request_case{"CidClimbing", "Count=0&CID=..", -1, kDataError, 25},
        request_case{"CidTooLong", "Count=0&CID=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", -1,
                     kDataError, 25}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetentionTest, RequestLogsItsRun) {
  std::string out;
  // No timestamped archives exist here, so both lines are logged even when nothing is deleted.
  ASSERT_EQ(autoKillBackupFileFun(out, "Count=20&CID=A1"), 0);
  const std::string lines = log();
  EXPECT_TRUE(Contains(lines, "Start auto kill backup db file...\n"));
  EXPECT_TRUE(Contains(lines, "Exit auto kill backup db file...\n"));
}

}  // namespace
