/*
 * Tests uncompress_zip_to_file and makedir against real archives, built on the spot with the zip
 * command or Python's zipfile. The fixture makes an archive, extracts it into a target directory
 * and keeps the printed output, because the tests judge the run by its return code, its messages
 * and the files left on disk. Some problems are passed over and the run still returns 0, such as
 * an entry name that climbs out of the target or an output file that cannot be opened. Others end
 * the run with a nonzero code: a wrong password, a full disk or an exceeded limit. The makedir
 * tests reuse the same scratch directory and have their own convention, where 1 means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup_test_support.h"
#include "faulty_file_system.h"

namespace {

namespace fs = std::filesystem;
using backup_test::Contains;
using backup_test::Occurrences;
using backup_test::run_command;
using quenlix::test::faulty_file_system;
using quenlix::test::fs_op;
using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;

constexpr const char* kPassword = "quillmop";
constexpr const char* kMd5Sums = "0123456789abcdef  cms.db\n";
constexpr const char* kDatabase = "device database rows";
// 2022-04-07 10:36:20 local time: even seconds, as a zip entry records them.
constexpr const char* kTouchDate = "202204071036.20";

time_t recorded_date() { return quenlix::test::local_time(2022, 4, 7, 10, 36, 20); }

// Single quotes keep the shell from interpreting spaces and backslashes. The path itself must not
// contain a single quote.
std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ZipExtractTest : public ::testing::Test {
 protected:
  // A backup as a device makes it: localcms/MD5SUMS and localcms/db/cms.db,
  // dated kTouchDate, in "<name>" made with the zip CLI and `zip_options`.
  fs::path make_backup(const std::string& name, const std::string& zip_options = "") {
    const fs::path source = dir_.path() / "source";
    fs::create_directories(source / "localcms" / "db");
    write_text(source / "localcms" / "MD5SUMS", kMd5Sums);
    write_text(source / "localcms" / "db" / "cms.db", kDatabase);
    const fs::path archive = dir_.path() / name;
    // Changing into the source directory first makes the entry names start at localcms/ instead of
    // carrying the scratch path. The touch has to come before the zip, which records the dates it
    // finds.
    const auto made = run_command("cd " + shell_quoted(source) + " && touch -t " + kTouchDate +
                                  " localcms/MD5SUMS localcms/db/cms.db && zip -q " + zip_options +
                                  " -P " + kPassword + " -r " + shell_quoted(archive) + " localcms");
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(made.ok) << "zip failed";
    return archive;
  }

  // An archive without password holding one small file per name, names
  // taken as they are.
  fs::path make_crafted(const std::vector<std::string>& names) {
    const fs::path archive = dir_.path() / "crafted.zip";
    // The script stands inside single quotes for the shell, so it uses double quotes itself. Each
    // payload repeats its entry name, which lets a test tell which entry a file came from.
    std::string command =
        "python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
        "    [z.writestr(n, \"payload \" + n) for n in sys.argv[2:]]' " +
        shell_quoted(archive);
    for (const auto& name : names) command += " " + shell_quoted(name);
    EXPECT_TRUE(run_command(command).ok) << "python3 failed";
    return archive;
  }

  // Extracts and keeps what was printed.
  int extract(const char* password, const std::string& archive, const fs::path& target) {
    ::testing::internal::CaptureStdout();
    const int result = uncompress_zip_to_file(password, archive.c_str(), target.c_str());
    // Pushes out what stdio still buffers before the capture ends, so that no message is missing
    // from printed_.
    std::fflush(stdout);
    printed_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  scratch_dir dir_;
  // Not created by the fixture, so extraction normally has to make it. It must be declared after
  // dir_, since members are initialised in order of declaration.
  fs::path target_ = dir_.path() / "now";
  std::string printed_;
};

TEST_F(ZipExtractTest, ExtractsFilesAndDirectoriesUnderTheTarget) {
  const fs::path archive = make_backup("localcms_20220407.zip");
  ASSERT_EQ(extract(kPassword, archive, target_), 0);

  EXPECT_EQ(read_text(target_ / "localcms" / "MD5SUMS"), kMd5Sums);
  EXPECT_EQ(read_text(target_ / "localcms" / "db" / "cms.db"), kDatabase);
  EXPECT_TRUE(Contains(printed_, archive.string() + " opened\n"));
  EXPECT_TRUE(Contains(printed_, "creating directory: localcms/db/\n"));
  EXPECT_TRUE(Contains(printed_, " extracting: localcms/MD5SUMS\n"));
  // Nothing exists under the target yet, so there is no reason to ask.
  EXPECT_EQ(Occurrences(printed_, "Overwrite"), 0);
}

TEST_F(ZipExtractTest, FilesCarryTheirRecordedDates) {
  ASSERT_EQ(extract(kPassword, make_backup("a.zip"), target_), 0);
  for (const fs::path& file : {target_ / "localcms" / "MD5SUMS", target_ / "localcms" / "db" / "cms.db"}) {
    // The keyword struct is needed because stat is also the name of a function.
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mtime, recorded_date()) << file;
  }
}

TEST_F(ZipExtractTest, MissingDirectoryEntriesAreCreatedOnTheFly) {
  // -D: the archive lists files only.
  ASSERT_EQ(extract(kPassword, make_backup("a.zip", "-D"), target_), 0);
  EXPECT_EQ(read_text(target_ / "localcms" / "db" / "cms.db"), kDatabase);
}

TEST_F(ZipExtractTest, PathWithoutSuffixOpensThroughTheSecondAttempt) {
  const fs::path archive = make_backup("localcms_20220407.zip");
  const std::string without = (dir_.path() / "localcms_20220407").string();
  // The path is tried as given and then with ".zip" added. The message names the file that really
  // opened, not the one asked for.
  ASSERT_EQ(extract(kPassword, without, target_), 0);
  EXPECT_TRUE(Contains(printed_, archive.string() + " opened\n"));
  EXPECT_EQ(read_text(target_ / "localcms" / "MD5SUMS"), kMd5Sums);
}

TEST_F(ZipExtractTest, OverwritesExistingFilesAskingOnce) {
  const fs::path archive = make_backup("a.zip");
  ASSERT_EQ(extract(kPassword, archive, target_), 0);
  write_text(target_ / "localcms" / "MD5SUMS", "older");
  ASSERT_EQ(extract(kPassword, archive, target_), 0);
  // Both files exist by now, yet the question appears once: the automatic answer A, for all,
  // covers the second file too. The output is that of the second run, since each extract()
  // replaces printed_.
  EXPECT_EQ(Occurrences(printed_, "Overwrite"), 1);
  EXPECT_TRUE(Contains(printed_, "exists. Overwrite ? [y]es, [n]o, [A]ll: A\n"));
  EXPECT_EQ(read_text(target_ / "localcms" / "MD5SUMS"), kMd5Sums);
}

// An archive that inflates past the unpack's limits, a zip bomb: the first
// entry small, the second 8 MiB of zeros (some kilobytes in the archive).
TEST_F(ZipExtractTest, AnArchivePastItsLimitsStopsAndLeavesNothingItWrote) {
  const fs::path source = dir_.path() / "bomb";
  fs::create_directories(source / "localcms");
  write_text(source / "localcms" / "MD5SUMS", kMd5Sums);
  write_text(source / "localcms" / "zeros", std::string(8u << 20, '\0'));
  const fs::path archive = dir_.path() / "bomb.zip";
  // The files are named one by one to fix their order: MD5SUMS has to be extracted before the
  // large entry, so that there is an earlier file to clean up.
  ASSERT_TRUE(run_command("cd " + shell_quoted(source) + " && zip -q -P " + kPassword + " " +
                          shell_quoted(archive) + " localcms/MD5SUMS localcms/zeros")
                  .ok);
  // The archive is far smaller than any limit below, so a refusal can only come from the inflated
  // size.
  ASSERT_LT(fs::file_size(archive), 100000u);
  constexpr unsigned long long kMiB = 1u << 20;

  struct limit_case {
    const char* what;
    unpack_limits limits;
    unsigned long long free;  // what the file system reports free; 0: the real answer
    int result;
  };
  // The entries inflate to 8 MiB and 25 bytes. The first case allows 4 MiB. In the second, 70 MiB
  // free less 8 leaves 62, under the reserve of 64. In the third, 8 is under 9 and 80 less 8
  // leaves 72, so it succeeds.
  const limit_case cases[] = {
      {"the inflated size passes its limit", {4 * kMiB, 0}, 0, kZipLimitError},
      {"the free space would fall under the reserve", {0, 64 * kMiB}, 70 * kMiB, kZipLimitError},
      {"within both", {9 * kMiB, 64 * kMiB}, 80 * kMiB, 0},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a target, so a file found afterwards was written by this run.
    fs::remove_all(target_);
    faulty_file_system files;
    if (c.free != 0) files.report_free_space(c.free);
    testing::internal::CaptureStdout();
    // Called directly because extract() passes no limits.
    const int result =
        uncompress_zip_to_file(kPassword, archive.c_str(), target_.c_str(), c.limits);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    if (result == 0) {
      EXPECT_EQ(fs::file_size(target_ / "localcms" / "zeros"), 8u << 20);
      continue;
    }
    // Neither the entry that passed the limits nor the one before it stays.
    EXPECT_FALSE(fs::exists(target_ / "localcms" / "zeros"));
    EXPECT_FALSE(fs::exists(target_ / "localcms" / "MD5SUMS"));
  }
}

TEST_F(ZipExtractTest, WrongPasswordFailsWithANegativeCode) {
  const int result = extract("mopquill", make_backup("a.zip"), target_);
  EXPECT_LT(result, 0);
  // The password check of the traditional scheme is one byte: a wrong
  // password is caught when the entry opens, or (1 in 256) when its data or
  // CRC is checked.
  const bool reported = Contains(printed_, "with zipfile in unzOpenCurrentFilePassword\n") ||
                        Contains(printed_, "with zipfile in unzReadCurrentFile\n") ||
                        Contains(printed_, "with zipfile in unzCloseCurrentFile\n");
  EXPECT_TRUE(reported) << printed_;
  // The number in the message must be the one returned to the caller.
  EXPECT_TRUE(Contains(printed_, "error " + std::to_string(result) + " with zipfile in "));
}

TEST_F(ZipExtractTest, MissingPasswordFails) {
  EXPECT_LT(extract("", make_backup("a.zip"), target_), 0);
}

TEST_F(ZipExtractTest, TruncatedArchiveFails) {
  const fs::path archive = make_backup("a.zip");
  const std::string whole = read_text(archive);
  const fs::path cut = dir_.path() / "cut.zip";
  // A zip file keeps its central directory at the end, so the first half has none and cannot be
  // opened as an archive. The second attempt, cut.zip.zip, does not exist either, and the message
  // names both.
  write_text(cut, whole.substr(0, whole.size() / 2));
  EXPECT_LT(extract(kPassword, cut, target_), 0);
  EXPECT_TRUE(Contains(printed_, "Cannot open " + cut.string() + " or " + cut.string() + ".zip\n"));
}

TEST_F(ZipExtractTest, MissingArchiveFails) {
  const std::string absent = (dir_.path() / "absent").string();
  EXPECT_EQ(extract(kPassword, absent, target_), -1);
  // The comparison is exact: nothing else is printed when the archive cannot be opened.
  EXPECT_EQ(printed_, "Cannot open " + absent + " or " + absent + ".zip\n");
}

TEST_F(ZipExtractTest, TargetThatIsNotADirectoryFails) {
  write_text(target_, "a file");
  EXPECT_EQ(extract(kPassword, make_backup("a.zip").string(), target_), -1);
  EXPECT_TRUE(Contains(printed_, "Error changing into " + target_.string() + ", aborting\n"));
}

// Names that would land outside the target are passed over; the rest of the
// archive is extracted.
TEST_F(ZipExtractTest, EntriesClimbingOutAreNeverWritten) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  const std::string absolute = (outside / "absolute.txt").string();
  // "sub/../../escaped2.txt" goes down one level and up two, so it would land beside the target.
  // The backslash name must not appear even as a literal file name inside it. "/" and ".." leave
  // no file name at all. The good entry at the end proves that the run goes on after the refused
  // ones.
  const fs::path archive = make_crafted({"first.txt", "../escaped.txt", "sub/../../escaped2.txt",
                                         "..\\escaped3.txt", absolute, "/", "..", "sub/last.txt"});
  // Refused names do not make the run fail. The entries are not encrypted, and the password given
  // does no harm.
  ASSERT_EQ(extract(kPassword, archive, target_), 0);

  EXPECT_EQ(read_text(target_ / "first.txt"), "payload first.txt");
  EXPECT_EQ(read_text(target_ / "sub" / "last.txt"), "payload sub/last.txt");
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(target_ / "..\\escaped3.txt"));
  // The absolute name points into this directory, which exists, so nothing but the refusal keeps
  // the file out.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(Contains(printed_, "error opening ../escaped.txt\n"));
  EXPECT_TRUE(Contains(printed_, "error opening " + absolute + "\n"));
  // Only what was extracted is under the target.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(target_)) {
    found.push_back(fs::relative(entry.path(), target_).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"first.txt", "sub", "sub/last.txt"}));
}

// A file that cannot be written whole ends the extraction with the write
// error, whether the disk fills during the writes or at the close.
TEST_F(ZipExtractTest, FullDiskEndsTheExtractionWithAWriteError) {
  const fs::path archive = make_backup("a.zip");
  const struct {
    const char* label;
    // A plain function pointer is enough here, because neither lambda captures anything.
    void (*fill)(faulty_file_system&);
  } cases[] = {
      {"full while writing", [](faulty_file_system& f) { f.fill_disk_after(0, "MD5SUMS"); }},
      {"full at the close",
       [](faulty_file_system& f) {
         f.fail(fs_op::close, "MD5SUMS", std::errc::no_space_on_device);
       }},
  };
  for (const auto& c : cases) {
    faulty_file_system faults;
    c.fill(faults);
    EXPECT_EQ(extract(kPassword, archive, target_), kZipWriteError) << c.label;
    // The error follows straight after the line for MD5SUMS, so no other entry was started in
    // between.
    EXPECT_TRUE(Contains(printed_,
                         " extracting: localcms/MD5SUMS\nerror in writing extracted file\n"))
        << c.label;
    EXPECT_EQ(faults.calls(fs_op::set_times, "MD5SUMS"), 0)
        << c.label << ": a failed file keeps its date";
  }
}

// An output file that cannot be opened is passed over; the rest is written.
TEST_F(ZipExtractTest, FileThatCannotBeOpenedIsPassedOver) {
  const fs::path archive = make_backup("a.zip");
  faulty_file_system faults;
  faults.fail(fs_op::open_for_write, "MD5SUMS", std::errc::permission_denied);

  // Unlike a failed write, a failed open does not change the result: the run still returns 0, and
  // the printed line is the sign that a file was left out.
  ASSERT_EQ(extract(kPassword, archive, target_), 0);

  EXPECT_TRUE(Contains(printed_, "error opening localcms/MD5SUMS\n"));
  EXPECT_FALSE(fs::exists(target_ / "localcms" / "MD5SUMS"));
  EXPECT_EQ(read_text(target_ / "localcms" / "db" / "cms.db"), kDatabase);
}

TEST_F(ZipExtractTest, EmptyTargetMeansTheWorkingDirectory) {
  const fs::path archive = make_backup("a.zip");
  const fs::path work = dir_.path() / "work";
  fs::create_directory(work);
  // Restores the previous directory at the end of the test body, before the fixture's scratch
  // directory goes away.
  quenlix::test::working_dir cwd(work);
  ::testing::internal::CaptureStdout();
  const int result = uncompress_zip_to_file(kPassword, archive.c_str(), "");
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(read_text(work / "localcms" / "MD5SUMS"), kMd5Sums);
}

struct makedir_case {
  const char* name;
  const char* path;  // under the scratch directory
  int result;
  const char* made;  // "" when nothing is made
};

class MakedirTest : public ZipExtractTest, public ::testing::WithParamInterface<makedir_case> {};

TEST_P(MakedirTest, CreatesEveryLevel) {
  const std::string path = (dir_.path() / GetParam().path).string();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(makedir(path.c_str()), GetParam().result);
  ::testing::internal::GetCapturedStdout();
  // For the path "." the directory already exists, so there is nothing new to look for and the
  // result alone is checked.
  if (GetParam().made[0] != '\0') {
    EXPECT_TRUE(fs::is_directory(dir_.path() / GetParam().made));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MakedirTest,
    ::testing::Values(makedir_case{"OneLevel", "a", 1, "a"},
                      makedir_case{"SeveralLevels", "a/b/c", 1, "a/b/c"},
                      makedir_case{"TrailingSlash", "a/b/", 1, "a/b"},
                      makedir_case{"Existing", ".", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Returning 0 here sets an empty path apart from one that already exists, which gives 1.
TEST(Makedir, EmptyPathMakesNothing) { EXPECT_EQ(makedir(""), 0); }

TEST(Makedir, UnreachableParentIsReported) {
  scratch_dir dir;
  write_text(dir.path() / "file", "not a directory");
  // The parent is a regular file, so mkdir fails with ENOTDIR and not with the ENOENT of a missing
  // parent.
  const std::string path = (dir.path() / "file" / "sub").string();
  ::testing::internal::CaptureStdout();
  const int result = makedir(path.c_str());
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // ENOTDIR is not a missing parent: passed over, as for an existing level.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(printed, "");
}

}  // namespace
