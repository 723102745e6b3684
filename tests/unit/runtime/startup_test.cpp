/*
 * Checks start-up helpers: deriving a serial number from a MAC address, creating directories and
 * printing the version banner. The directory cases each work in a scratch_dir of their own. The
 * configuration case overwrites a field of the global g_uConfig, and the banner case captures
 * standard output to compare it whole.
 */
#include "runtime/startup.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/config.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

struct serial_case {
  uint8_t mac[6];
  const char* serial;
};

class SerialNumber : public testing::TestWithParam<serial_case> {};

TEST_P(SerialNumber, IsPrefixAndLastFourMacBytesInUpperHex) {
  char serial[16];
  derive_serial_no(GetParam().mac, serial);
  EXPECT_STREQ(serial, GetParam().serial);
}

// The first two MAC bytes leave no trace: FF EE AB CD 0E F0 gives 20001 followed by ABCD0EF0. The
// byte 0E keeps its leading zero, so the length stays at 13.
INSTANTIATE_TEST_SUITE_P(Startup, SerialNumber,
                         testing::Values(serial_case{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "2000122334455"},
                                         serial_case{{0, 0, 0, 0, 0, 0}, "2000100000000"},
                                         serial_case{{0xFF, 0xEE, 0xab, 0xcd, 0x0e, 0xf0}, "20001ABCD0EF0"}));

TEST(Startup, SerialNumberReplacesTheConfiguredOne) {
  scratch_dir dir;
  write_text(dir.path() / "quenlix.ini", "[System]\nSerial_No=2009999999999\n");
  ini_init(dir.file("quenlix.ini").c_str());
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  derive_serial_no(mac, g_uConfig.serial_no);
  EXPECT_STREQ(g_uConfig.serial_no, "2000122334455");
}

TEST(CreateDir, CreatesEveryMissingLevel) {
  scratch_dir dir;
  std::string path = dir.file("web/pem/Tirsa_Kelmo");
  EXPECT_EQ(CreateDir(path.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(path));
  // The process mask can only be read by setting one, so it is put back at once. A mask of 022
  // leaves 0755 unchanged, while 077 reduces it to 0700.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat status{};
  ASSERT_EQ(stat(dir.file("web").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u & ~mask);
}

TEST(CreateDir, AcceptsExistingDirectoriesAndTrailingSlash) {
  scratch_dir dir;
  std::string path = dir.file("a/b/");
  ASSERT_EQ(CreateDir(path.c_str()), 0);
  EXPECT_EQ(CreateDir(path.c_str()), 0);
  EXPECT_EQ(CreateDir(dir.file("a/b").c_str()), 0);
}

TEST(CreateDir, FailsWhenAFileIsInTheWay) {
  scratch_dir dir;
  write_text(dir.path() / "web", "not a directory");
  EXPECT_EQ(CreateDir(dir.file("web/pem/x").c_str()), -1);
}

TEST(CreateDir, RefusesPathsLongerThan262Characters) {
  scratch_dir dir;
  std::string path = dir.path().string() + "/";
  // Fills up to one character past the limit: a scratch path of 20 characters, slash included,
  // gets 243 more.
  path += std::string(263 - path.size(), 'd');
  ASSERT_EQ(path.size(), 263u);
  EXPECT_EQ(CreateDir(path.c_str()), -1);
  EXPECT_FALSE(fs::exists(path));
}

TEST(Banner, IsFourFramedLinesOf35Characters) {
  testing::internal::CaptureStdout();
  show_program_ver();
  std::string banner = testing::internal::GetCapturedStdout();
  EXPECT_EQ(banner,
            "\n==================================="
            "\n||         Quenlix Server        ||"
            "\n|| ver : 1.3.00-20220407-001036  ||"
            "\n===================================\n");
  // The banner starts with a line break; unless it is skipped, the first line read is empty and
  // fails the length check.
  std::istringstream lines(banner.substr(1));
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.size(), 35u) << line;
}

}  // namespace
}  // namespace quenlix::test
