#include "runtime/netlib.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "runtime/logger.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;

// Whether `text` holds `part`, showing both when it does not.
::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

constexpr const char* kIni =
    "; fingerprints of the push certificates\n"
    "[System]\n"
    "PemMd5=00000000000000000000000000000000\n"
    "NotifiPemMd5=11111111111111111111111111111111\n"
    "\n"
    "[TirsaKelmo]\n"
    "KeyPemMd5=22222222222222222222222222222222\n";

// Every test works in a scratch directory of its own; the log goes to a file
// elsewhere so that listing the directory shows only what the code made.
class NetlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(log_dir_.file("netlib.log").c_str(), 0, 0), 1);
  }
  void TearDown() override { logger_reset_for_test(); }

  std::string log() {
    logger_flush();
    return read_text(log_dir_.file("netlib.log"));
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  scratch_dir dir_;
  scratch_dir log_dir_;
};

TEST_F(NetlibTest, WriteIniStringChangesOnlyItsKeyAndLeavesNoWorkingCopy) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);

  ASSERT_EQ(write_ini_string(ini.c_str(), "System", "NotifiPemMd5", "abc"), 1);

  EXPECT_EQ(read_text(ini),
            "; fingerprints of the push certificates\n"
            "[System]\n"
            "PemMd5=00000000000000000000000000000000\n"
            "NotifiPemMd5=abc\n"
            "\n"
            "[TirsaKelmo]\n"
            "KeyPemMd5=22222222222222222222222222222222\n");
  EXPECT_EQ(names(), std::set<std::string>{"quenlix.ini"});
  const std::string text = log();
  EXPECT_TRUE(Contains(text, "\nContents copied to " + ini + ".bak\n"));
  EXPECT_TRUE(Contains(text, "File renamed successfully\n"));
  // The original is replaced by the rename, never removed ahead of it.
  EXPECT_FALSE(Contains(text, "Deleted successfully\n"));
}

TEST_F(NetlibTest, WriteIniStringAddsAKeyTheFileLacks) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);

  ASSERT_EQ(write_ini_string(ini.c_str(), "MosliKelmo", "KeyPemMd5", "def"), 1);

  char value[64];
  read_ini_string(ini.c_str(), "MosliKelmo", "KeyPemMd5", "", value, sizeof value);
  EXPECT_STREQ(value, "def");
  read_ini_string(ini.c_str(), "TirsaKelmo", "KeyPemMd5", "", value, sizeof value);
  EXPECT_STREQ(value, "22222222222222222222222222222222");
}

TEST_F(NetlibTest, MissingFileIsNeverCreated) {
  const std::string ini = path("quenlix.ini");

  EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "abc"), -1);

  EXPECT_TRUE(names().empty());
}

TEST_F(NetlibTest, PathTooLongForTheWorkingCopyIsLeftAlone) {
  const std::size_t dir_length = dir_.path().string().size() + 1;  // with the slash
  const struct {
    std::size_t path_length;
    int expected;
  } cases[] = {{115, 1}, {116, -1}, {200, -1}};

  for (const auto& c : cases) {
    const std::string ini = path(std::string(c.path_length - dir_length, 'n'));
    write_text(ini, kIni);

    EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "abc"), c.expected)
        << c.path_length;

    EXPECT_EQ(names(), std::set<std::string>{fs::path(ini).filename().string()}) << c.path_length;
    if (c.expected == -1) {
      EXPECT_EQ(read_text(ini), kIni) << c.path_length;
    }
    fs::remove(ini);
  }
}

TEST_F(NetlibTest, FailedIniWriteKeepsOriginalAndDropsWorkingCopy) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);
  // The ini library writes through a temporary file named like its target
  // with the last character replaced by '~'. A directory in its place makes
  // that write fail, whoever runs the test.
  fs::create_directory(ini + ".ba~");
  struct stat before {};
  ASSERT_EQ(stat(ini.c_str(), &before), 0);

  EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "a value of another length"), 0);

  // The very same file stays, not a copy of it swapped in.
  struct stat after {};
  ASSERT_EQ(stat(ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(ini), kIni);
  EXPECT_EQ(names(), (std::set<std::string>{"quenlix.ini", "quenlix.ini.ba~"}));
}

TEST_F(NetlibTest, ReadIniStringGivesDefaultForMissingFileOrKey) {
  const std::string ini = path("quenlix.ini");
  char value[64] = "untouched";

  EXPECT_EQ(read_ini_string(ini.c_str(), "System", "PemMd5", "fallback", value, sizeof value), 1);
  EXPECT_STREQ(value, "fallback");
  EXPECT_TRUE(names().empty());

  write_text(ini, kIni);
  EXPECT_EQ(read_ini_string(ini.c_str(), "System", "Absent", "fallback", value, sizeof value), 1);
  EXPECT_STREQ(value, "fallback");
}

TEST_F(NetlibTest, ReadIniStringCutsValueToBuffer) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);
  char value[9];

  EXPECT_EQ(read_ini_string(ini.c_str(), "System", "NotifiPemMd5", "", value, sizeof value), 1);

  EXPECT_STREQ(value, "11111111");
}

TEST_F(NetlibTest, FileExistAnswersOnlyForRegularFiles) {
  write_text(path("regular"), "x");
  fs::create_directory(path("directory"));
  fs::create_symlink(path("regular"), path("link"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  const struct {
    const char* name;
    int expected;
  } cases[] = {{"regular", 1}, {"directory", 0}, {"link", 0}, {"dangling", 0}, {"missing", 0}};

  for (const auto& c : cases) {
    EXPECT_EQ(file_exist(path(c.name).c_str()), c.expected) << c.name;
  }
}

TEST_F(NetlibTest, RenameReplacesAnExistingDestination) {
  write_text(path("new"), "new content");
  write_text(path("old"), "old content, longer than the new");

  EXPECT_EQ(rename_file(path("new").c_str(), path("old").c_str()), 0);

  EXPECT_EQ(read_text(path("old")), "new content");
  EXPECT_EQ(names(), std::set<std::string>{"old"});
  EXPECT_TRUE(Contains(log(), "File renamed successfully\n"));
}

TEST_F(NetlibTest, RenameOfMissingFileFails) {
  EXPECT_EQ(rename_file(path("missing").c_str(), path("other").c_str()), -1);

  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(Contains(log(), "Error: unable to rename the file\n"));
}

TEST_F(NetlibTest, DeleteFileReportsWhetherItRemoved) {
  write_text(path("doomed"), "x");

  EXPECT_EQ(delete_file(path("doomed").c_str()), 0);
  EXPECT_EQ(delete_file(path("doomed").c_str()), -1);

  EXPECT_TRUE(names().empty());
  const std::string text = log();
  EXPECT_TRUE(Contains(text, "Deleted successfully\n"));
  EXPECT_TRUE(Contains(text, "Unable to delete the file\n"));
}

TEST_F(NetlibTest, CopyFileCopiesEveryByteOverALongerDestination) {
  std::string bytes;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);  // 0xFF is no end of file
  }
  write_text(path("source"), bytes);
  write_text(path("copy"), std::string(bytes.size() * 2, 'z'));

  EXPECT_EQ(copy_file(path("source").c_str(), path("copy").c_str()), 0);

  EXPECT_EQ(read_text(path("copy")), bytes);
  EXPECT_TRUE(Contains(log(), "\nContents copied to " + path("copy") + "\n"));
}

TEST_F(NetlibTest, CopyFileFailsWithoutLeavingADestination) {
  write_text(path("source"), kIni);
  fs::create_directory(path("directory"));
  const struct {
    const char* label;
    std::string src;
    std::string dst;
    std::string logged;
  } cases[] = {
      {"missing source", path("missing"), path("copy"), "Cannot open file " + path("missing") + " \n"},
      {"destination in a missing directory", path("source"), path("absent/copy"),
       "Cannot open file " + path("absent/copy") + " \n"},
      {"source is a directory", path("directory"), path("copy"),
       "Cannot read file " + path("directory") + " \n"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(copy_file(c.src.c_str(), c.dst.c_str()), -1) << c.label;
    EXPECT_EQ(names(), (std::set<std::string>{"source", "directory"})) << c.label;
    EXPECT_TRUE(Contains(log(), c.logged)) << c.label;
  }
}

TEST_F(NetlibTest, CopyOntoAFullDeviceIsAFailure) {
  write_text(path("source"), kIni);

  EXPECT_EQ(copy_file(path("source").c_str(), "/dev/full"), -1);

  EXPECT_TRUE(Contains(log(), "Cannot write file /dev/full \n"));
  struct stat device {};
  EXPECT_EQ(lstat("/dev/full", &device), 0) << "a device is no partial copy to remove";
}

// A file-size limit cuts writes short for any user, root included; it is set
// in a child process so that nothing else in the test binary is limited.
class FileSizeLimitDeathTest : public NetlibTest {
 protected:
  static constexpr rlim_t kLimit = 4096;

  static void limit_file_size() {
    std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kLimit;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
};

TEST_F(FileSizeLimitDeathTest, CopyCutShortRemovesThePartialDestination) {
  const std::string source = path("source");
  const std::string copy = path("copy");
  write_text(source, std::string(3 * kLimit, 's'));

  EXPECT_EXIT(
      {
        limit_file_size();
        const int result = copy_file(source.c_str(), copy.c_str());
        logger_flush();
        std::_Exit(result != -1 ? 1 : file_exist(copy.c_str()) ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Contains(log(), "Cannot write file " + copy + " \n"));
}

TEST_F(FileSizeLimitDeathTest, WriteIniStringOnFullDiskKeepsTheOriginal) {
  const std::string ini = path("quenlix.ini");
  std::string text = kIni;
  while (text.size() < 3 * kLimit) text += "; padding to outgrow the limit\n";
  write_text(ini, text);

  EXPECT_EXIT(
      {
        limit_file_size();
        const int result = write_ini_string(ini.c_str(), "System", "PemMd5", "abc");
        std::_Exit(result == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_text(ini), text);
  EXPECT_EQ(names(), std::set<std::string>{"quenlix.ini"});
}

}  // namespace

namespace {

struct plain_name_case {
  const char* name;
  bool plain;
};

class PlainName : public testing::TestWithParam<plain_name_case> {};

TEST_P(PlainName, IsOnePathComponentOnly) {
  EXPECT_EQ(is_plain_name(GetParam().name), GetParam().plain) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Netlib, PlainName,
                         testing::Values(plain_name_case{"kelmo_key.pem", true},
                                         plain_name_case{"A1", true},
                                         plain_name_case{"...", true},
                                         plain_name_case{".hidden", true},
                                         plain_name_case{"", false},
                                         plain_name_case{".", false},
                                         plain_name_case{"..", false},
                                         plain_name_case{"../x", false},
                                         plain_name_case{"a/b", false},
                                         plain_name_case{"/etc", false},
                                         plain_name_case{"a\\b", false}));

}  // namespace
