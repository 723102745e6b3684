/*
 * Tests calculate_md5, which writes a file's digest as text into one buffer, keeps a second buffer
 * as the last known value and mirrors that value in quenlix.ini. The fixture changes into the
 * scratch directory, because both the ini file and the tested files are given by relative paths.
 * Most tests preset the stored field and the ini value, make one call and then compare the two
 * buffers, the ini file and the log. Together they pin down when the ini file is written: on a
 * changed digest or a lost file, but not when nothing changed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "backup/archive.h"
#include "backup_test_support.h"
#include "faulty_file_system.h"
#include "runtime/netlib.h"

namespace {

namespace fs = std::filesystem;
using backup_test::Contains;
using backup_test::LoggedTest;
using quenlix::test::read_text;
using quenlix::test::working_dir;
using quenlix::test::write_text;

// The MD5 of the three bytes "abc", used both as an expected digest and as a previously stored
// value.
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kSection = "TirsaKelmo";
constexpr const char* kKey = "KeyPemMd5";

// Runs in the scratch directory, where "./quenlix.ini" is looked for.
class Md5Test : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    cwd_ = std::make_unique<working_dir>(dir_.path());
  }
  void TearDown() override {
    // Leaves the scratch directory before the base class tears down, in the reverse order of
    // SetUp.
    cwd_.reset();
    LoggedTest::TearDown();
  }

  // The section and key are spelled out here and must match kSection and kKey, or ini_value()
  // finds nothing.
  void write_ini(const std::string& value) {
    write_text(dir_.path() / "quenlix.ini", "[TirsaKelmo]\nKeyPemMd5=" + value + "\n");
  }
  std::string ini_value() {
    char value[64];
    read_ini_string("./quenlix.ini", kSection, kKey, "<none>", value, sizeof value);
    return value;
  }

  // Room for 32 hex digits and the terminator. The preset text shows whether a failing call really
  // clears the buffer.
  char text_[33] = "stale";
  char field_[34] = {};

 private:
  std::unique_ptr<working_dir> cwd_;
};

struct digest_case {
  const char* name;
  std::string content;
  const char* md5;
};

class Md5OfContent : public Md5Test, public ::testing::WithParamInterface<digest_case> {};

TEST_P(Md5OfContent, GivesTheDigestAndStoresIt) {
  write_text(dir_.path() / "cert.pem", GetParam().content);
  // An empty ini value and an empty field_ both differ from the digest, so the call has something
  // to store.
  write_ini("");
  ASSERT_EQ(calculate_md5("cert.pem", text_, field_, kKey, kSection), 0);
  EXPECT_STREQ(text_, GetParam().md5);
  EXPECT_STREQ(field_, GetParam().md5);
  EXPECT_EQ(ini_value(), GetParam().md5);
  EXPECT_TRUE(Contains(log(), std::string("cert.pem MD5 : ") + GetParam().md5 + "\n"));
}

// An empty file is valid input with its own digest, not a failure. A million bytes make 15625 MD5
// blocks of 64 bytes, so the digest must be carried over many blocks.
INSTANTIATE_TEST_SUITE_P(
    Contents, Md5OfContent,
    ::testing::Values(digest_case{"Abc", "abc", kAbcMd5},
                      digest_case{"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
                      digest_case{"MillionAs", std::string(1000000, 'a'),
                                  "7707d6ae4e027c70eea2a935c2296f21"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Md5Test, UnchangedDigestLeavesTheIniAlone) {
  write_text(dir_.path() / "cert.pem", "abc");
  std::strcpy(field_, kAbcMd5);
  // The field already equals the digest, while the ini holds a marker. Any write to the ini would
  // replace the marker and show.
  write_ini("written-by-someone-else");
  EXPECT_EQ(calculate_md5("cert.pem", text_, field_, kKey, kSection), 0);
  EXPECT_STREQ(text_, kAbcMd5);
  EXPECT_EQ(ini_value(), "written-by-someone-else");
}

TEST_F(Md5Test, MissingIniIsNeverCreated) {
  write_text(dir_.path() / "cert.pem", "abc");
  EXPECT_EQ(calculate_md5("cert.pem", text_, field_, kKey, kSection), 0);
  EXPECT_STREQ(field_, kAbcMd5);
  EXPECT_FALSE(fs::exists(dir_.path() / "quenlix.ini"));
}

TEST_F(Md5Test, MissingFileWithEmptyFieldWritesNothing) {
  write_ini("");
  const std::string before = read_text(dir_.path() / "quenlix.ini");
  EXPECT_EQ(calculate_md5("absent.pem", text_, field_, kKey, kSection), -1);
  EXPECT_STREQ(text_, "");
  // The whole file is compared, because ini_value() would return "" whether or not the file had
  // been rewritten.
  EXPECT_EQ(read_text(dir_.path() / "quenlix.ini"), before);
  EXPECT_TRUE(Contains(log(), "absent.pem can't be opened.\n"));
}

TEST_F(Md5Test, MissingFileEmptiesAStoredField) {
  std::strcpy(field_, kAbcMd5);
  write_ini(kAbcMd5);
  EXPECT_EQ(calculate_md5("absent.pem", text_, field_, kKey, kSection), -1);
  EXPECT_STREQ(field_, "");
  EXPECT_EQ(ini_value(), "");
}

// A file that opens but cannot be read to its end has no fingerprint: a
// directory, or a disk that fails the read.
TEST_F(Md5Test, UnreadableFileHasNoDigest) {
  fs::create_directory(dir_.path() / "pem");
  write_text(dir_.path() / "cert.pem", std::string(5000, 'c'));
  // The directory goes first for a reason: "cert.pem can't be opened." also contains "pem can't be
  // opened.", so in the other order the log check for the directory would pass on the wrong line.
  for (const char* path : {"pem", "cert.pem"}) {
    quenlix::test::faulty_file_system faults;
    faults.fail(quenlix::test::fs_op::read, "cert.pem");
    // A failing call empties both the field and the ini value, so they are stored again for each
    // path.
    std::strcpy(field_, kAbcMd5);
    write_ini(kAbcMd5);
    EXPECT_EQ(calculate_md5(path, text_, field_, kKey, kSection), -1) << path;
    EXPECT_STREQ(text_, "") << path;
    EXPECT_STREQ(field_, "") << path;
    EXPECT_EQ(ini_value(), "") << path;
    EXPECT_TRUE(Contains(log(), std::string(path) + " can't be opened.\n")) << path;
  }
}

}  // namespace
