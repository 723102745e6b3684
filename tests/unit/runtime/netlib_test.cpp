/*
 * Runs the ini and file procedures on real files, then the file-system layer beneath them, and
 * finally the checks on names. write_ini_string copies the ini file to a ".bak" beside it, edits
 * that copy and renames it over the original, so its tests look at the return value, the
 * original's content or inode and the names left in the directory. Failures come from obstacles on
 * the disk or from a faulty_file_system, which replaces quenlix::fs() for as long as the object
 * lives.
 */
#include "runtime/netlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "faulty_file_system.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenlix::test::faulty_file_system;
using quenlix::test::fs_op;
using quenlix::test::read_text;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;

// Whether `text` holds `part`, showing both when it does not.
::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

// The comment, the blank line and the second section let a test see that an edit leaves unrelated
// lines alone.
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
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on to
    // examine a log that could not be opened.
    ASSERT_EQ(logger_initFileLogger(log_dir_.file("netlib.log").c_str(), 0, 0), 1);
  }
  void TearDown() override { logger_reset_for_test(); }

  // Returns the log from the start of the test; calling it does not clear what was logged before.
  std::string log() {
    logger_flush();
    return read_text(log_dir_.file("netlib.log"));
  }

  // Lists the top level only, with directories and links included. Being a set, the result does
  // not depend on the order in which the directory is read.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  // Builds a path without creating anything, so it also serves for files that must be missing.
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
  // No ".bak" is left, because the rename turned the working copy into the ini file itself.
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

  // The section is missing as well as the key, so both have to be added.
  ASSERT_EQ(write_ini_string(ini.c_str(), "MosliKelmo", "KeyPemMd5", "def"), 1);

  char value[64];
  read_ini_string(ini.c_str(), "MosliKelmo", "KeyPemMd5", "", value, sizeof value);
  EXPECT_STREQ(value, "def");
  // The same key name exists in another section and must keep its old value.
  read_ini_string(ini.c_str(), "TirsaKelmo", "KeyPemMd5", "", value, sizeof value);
  EXPECT_STREQ(value, "22222222222222222222222222222222");
}

TEST_F(NetlibTest, MissingFileIsNeverCreated) {
  const std::string ini = path("quenlix.ini");

  // -1 means that no working copy could be made: the file is missing, its path is too long or the
  // disk is full. A failure after that point, in the ini write or the rename, gives 0.
  EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "abc"), -1);

  EXPECT_TRUE(names().empty());
}

TEST_F(NetlibTest, PathTooLongForTheWorkingCopyIsLeftAlone) {
  // The name length is found by subtracting this from the wanted path length. The subtraction is
  // unsigned, so the scratch path with its slash has to be shorter than 115 characters.
  const std::size_t dir_length = dir_.path().string().size() + 1;  // with the slash
  const struct {
    std::size_t path_length;
    // With ".bak" a path of 115 characters becomes 119, or 120 with the terminating zero, and is
    // accepted. At 116 the sum is 121 and the call refuses before it touches the file.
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
    // Removed so that the next row again finds exactly one file in the directory.
    fs::remove(ini);
  }
}

// The ini library reads and writes the working copy by itself, past the file
// system the daemon's own procedures use, so its failure is brought about on
// the disk: it writes through a temporary file named like its target with
// the last character replaced by '~', and a directory in that place makes
// the write fail, whoever runs the test.
TEST_F(NetlibTest, FailedIniWriteKeepsOriginalAndDropsWorkingCopy) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);
  // The working copy is "quenlix.ini.bak"; with its last character replaced, the library's
  // temporary file would be "quenlix.ini.ba~", the name this directory occupies.
  fs::create_directory(ini + ".ba~");
  // The inode is noted beforehand, because a copy with equal content renamed into place would pass
  // a comparison of text but have another inode.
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

TEST_F(NetlibTest, FailedSwapKeepsOriginalAndDropsWorkingCopy) {
  const std::string ini = path("quenlix.ini");
  write_text(ini, kIni);
  struct stat before {};
  ASSERT_EQ(stat(ini.c_str(), &before), 0);
  faulty_file_system faults;
  // The copy and the edit succeed and just the last step fails, which is the moment when a
  // finished working copy is lying about and has to be removed.
  faults.fail(fs_op::rename, ".bak");

  EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "abc"), 0);

  struct stat after {};
  ASSERT_EQ(stat(ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(ini), kIni);
  EXPECT_EQ(names(), std::set<std::string>{"quenlix.ini"});
  // One attempt and no second try.
  EXPECT_EQ(faults.calls(fs_op::rename), 1);
}

TEST_F(NetlibTest, ReadIniStringGivesDefaultForMissingFileOrKey) {
  const std::string ini = path("quenlix.ini");
  // Filled beforehand, so a call that left the buffer alone would not be mistaken for one that
  // wrote the default.
  char value[64] = "untouched";

  // The result is 1 even though the file is missing, so a caller cannot learn from it whether the
  // value was found or is the default.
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
  // Room for 8 characters and the terminating zero: of the 32 ones in the file, 8 arrive. The call
  // still returns 1, so the cut is not reported.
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
    // The link to a regular file gives 0 like the dangling one: the entry itself is examined, not
    // what it points to.
    int expected;
  } cases[] = {{"regular", 1}, {"directory", 0}, {"link", 0}, {"dangling", 0}, {"missing", 0}};

  for (const auto& c : cases) {
    EXPECT_EQ(file_exist(path(c.name).c_str()), c.expected) << c.name;
  }
}

TEST_F(NetlibTest, RenameReplacesAnExistingDestination) {
  write_text(path("new"), "new content");
  write_text(path("old"), "old content, longer than the new");

  // 0 is success here, unlike write_ini_string, where 0 is a failure and 1 is success.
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
  // The second call finds nothing to remove, so one path gives both answers and both log lines.
  EXPECT_EQ(delete_file(path("doomed").c_str()), -1);

  EXPECT_TRUE(names().empty());
  const std::string text = log();
  EXPECT_TRUE(Contains(text, "Deleted successfully\n"));
  EXPECT_TRUE(Contains(text, "Unable to delete the file\n"));
}

TEST_F(NetlibTest, CopyFileCopiesEveryByteOverALongerDestination) {
  std::string bytes;
  // 40 rounds of 256 values make 10240 bytes, zero bytes included, so neither text handling nor a
  // string terminator may end the copy early.
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);  // 0xFF is no end of file
  }
  write_text(path("source"), bytes);
  // The old destination has 20480 bytes; if it were not truncated, a tail of 'z' would remain
  // behind the copied bytes.
  write_text(path("copy"), std::string(bytes.size() * 2, 'z'));

  EXPECT_EQ(copy_file(path("source").c_str(), path("copy").c_str()), 0);

  EXPECT_EQ(read_text(path("copy")), bytes);
  EXPECT_TRUE(Contains(log(), "\nContents copied to " + path("copy") + "\n"));
}

TEST_F(NetlibTest, CopyFileFailsWithoutLeavingADestination) {
  write_text(path("source"), kIni);
  fs::create_directory(path("directory"));
  // A directory can be opened for reading and fails at the first read, which is why its row
  // expects "Cannot read" where the others expect "Cannot open".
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
    // The same two names after each row mean that no destination was left, not even an empty one.
    EXPECT_EQ(names(), (std::set<std::string>{"source", "directory"})) << c.label;
    EXPECT_TRUE(Contains(log(), c.logged)) << c.label;
  }
}

// A full disk fails the copy. What was written is taken away only when the
// destination still names the regular file written: never a device, never
// the link that led to the file.
TEST_F(NetlibTest, CopyOntoAFullDiskFailsAndRemovesOnlyThePartialFile) {
  // The source is three times this size, 12288 bytes, so the disk runs full with a third of it
  // written.
  constexpr std::size_t kRoom = 4096;
  const std::string source = path("source");
  write_text(source, std::string(3 * kRoom, 's'));
  // In the close row the writes succeed and the error appears at the close; the copy must still
  // count as failed and the file be removed. The link and device rows expect the destination to
  // stay although the same write error occurs.
  const struct {
    const char* label;
    std::string dst;
    std::function<void(faulty_file_system&)> fill;
    bool dst_stays;
  } cases[] = {
      {"disk full while writing", path("copy"),
       [](faulty_file_system& f) { f.fill_disk_after(kRoom); }, false},
      {"disk full at the close", path("copy"),
       [](faulty_file_system& f) { f.fail(fs_op::close, "copy", std::errc::no_space_on_device); },
       false},
      {"a link to the file", path("link"), [](faulty_file_system& f) { f.fill_disk_after(kRoom); },
       true},
      {"a device", "/dev/null", [](faulty_file_system& f) { f.fill_disk_after(kRoom); }, true},
  };
  // The link dangles at first; copying through it creates "target".
  fs::create_symlink(path("target"), path("link"));

  for (const auto& c : cases) {
    // A new object per row starts the call counts at zero and drops the faults of the row before.
    faulty_file_system faults;
    c.fill(faults);
    // However the code went wrong, the device stays where it is.
    faults.fail(fs_op::remove, "/dev/", std::errc::operation_not_permitted);

    EXPECT_EQ(copy_file(source.c_str(), c.dst.c_str()), -1) << c.label;

    EXPECT_TRUE(Contains(log(), "Cannot write file " + c.dst + " \n")) << c.label;
    EXPECT_EQ(fs::exists(fs::symlink_status(c.dst)), c.dst_stays) << c.label;
    // Counting the calls shows that for a link or a device removal is not even tried, which the
    // surviving name alone would not prove.
    EXPECT_EQ(faults.calls(fs_op::remove), c.dst_stays ? 0 : 1) << c.label;
  }
  EXPECT_EQ(fs::file_size(path("target")), kRoom) << "what fitted stays behind the link";
}

TEST_F(NetlibTest, WriteIniStringOnFullDiskKeepsTheOriginal) {
  constexpr std::size_t kRoom = 4096;
  const std::string ini = path("quenlix.ini");
  // The padding lines are ini comments. They bring the file to at least 12288 bytes, so making the
  // working copy already runs out of room and the result is -1, not 0.
  std::string text = kIni;
  while (text.size() < 3 * kRoom) text += "; padding to outgrow the room\n";
  write_text(ini, text);
  faulty_file_system faults;
  faults.fill_disk_after(kRoom);

  EXPECT_EQ(write_ini_string(ini.c_str(), "System", "PemMd5", "abc"), -1);

  EXPECT_EQ(read_text(ini), text);
  EXPECT_EQ(names(), std::set<std::string>{"quenlix.ini"});
}

// The POSIX file system beneath the procedures above.
class PosixFileSystem : public NetlibTest {
 protected:
  // Bound to the POSIX implementation directly and not through quenlix::fs(), so these tests do
  // not depend on which file system is in use.
  quenlix::file_system& files_ = quenlix::posix_file_system();
};

TEST_F(PosixFileSystem, ListsEveryEntryButDotsWithItsOwnType) {
  write_text(path("regular"), "x");
  fs::create_directory(path("directory"));
  fs::create_symlink(path("regular"), path("link"));

  const auto entries = files_.list_directory(dir_.path().string());

  ASSERT_TRUE(entries.has_value());
  std::set<std::pair<std::string, quenlix::file_type>> found;
  for (const auto& entry : *entries) found.emplace(entry.name, entry.type);
  EXPECT_EQ(found, (std::set<std::pair<std::string, quenlix::file_type>>{
                       {"regular", quenlix::file_type::regular},
                       {"directory", quenlix::file_type::directory},
                       {"link", quenlix::file_type::symlink}}));
  // A directory that cannot be read gives no value at all, which a caller can tell from an empty
  // list.
  EXPECT_FALSE(files_.list_directory(path("missing")).has_value());
}

TEST_F(PosixFileSystem, FollowsAFinalLinkOnlyWhenAsked) {
  write_text(path("target"), "twelve bytes");
  fs::create_symlink(path("target"), path("link"));

  const auto followed = files_.status(path("link"), quenlix::symlinks::follow);
  // Without following, the link describes itself; following it gives the type and the 12 bytes of
  // its target.
  const auto own = files_.status(path("link"), quenlix::symlinks::no_follow);
  ASSERT_TRUE(followed && own);
  EXPECT_EQ(followed->type, quenlix::file_type::regular);
  EXPECT_EQ(followed->size, 12);
  EXPECT_EQ(own->type, quenlix::file_type::symlink);
  EXPECT_FALSE(files_.status(path("missing"), quenlix::symlinks::follow).has_value());

  EXPECT_EQ(files_.open_for_write(path("link"), quenlix::symlinks::no_follow), nullptr);
  EXPECT_EQ(read_text(path("target")), "twelve bytes") << "never written through the link";
  auto through = files_.open_for_write(path("link"), quenlix::symlinks::follow);
  ASSERT_NE(through, nullptr);
  // These operations return an error value that is false on success, so EXPECT_FALSE means that
  // the call worked.
  EXPECT_FALSE(through->close());
  // Nothing was written, yet the target is empty: opening for writing truncates the file at once.
  EXPECT_EQ(read_text(path("target")), "");
}

TEST_F(PosixFileSystem, WrittenBytesReadBackAndTheFileKeepsItsIdentity) {
  // The explicit length 9 keeps the zero byte and "tail", which a plain C string would lose. The
  // 70000 further bytes need more than one read of a 4096-byte block.
  const std::string bytes = std::string("head\0tail", 9) + std::string(70000, 'q');
  auto out = files_.open_for_write(path("file"), quenlix::symlinks::no_follow);
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->write(bytes.data(), 5));
  ASSERT_FALSE(out->write(bytes.data() + 5, bytes.size() - 5));
  ASSERT_FALSE(out->sync());
  // Taken from the open file, to be compared later with what the path names. It has to come before
  // the close, after which the handle is unusable.
  const auto written = out->status();
  ASSERT_FALSE(out->close());
  // A second close, like a write after closing, is reported as an error and has no other effect on
  // the file.
  EXPECT_EQ(out->close(), std::errc::bad_file_descriptor);
  EXPECT_EQ(out->write("x", 1), std::errc::bad_file_descriptor);

  const auto now = files_.status(path("file"), quenlix::symlinks::no_follow);
  ASSERT_TRUE(written && now);
  EXPECT_EQ(now->inode, written->inode);
  EXPECT_EQ(now->size, static_cast<std::int64_t>(bytes.size()));

  auto in = files_.open_for_read(path("file"));
  ASSERT_NE(in, nullptr);
  std::string back;
  char block[4096];
  // The loop below ends at an error or at 0 bytes without an error, which marks the end of the
  // file.
  std::size_t got = 0;
  while (!in->read(block, sizeof block, got) && got > 0) back.append(block, got);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(files_.open_for_read(path("missing")), nullptr);
}

TEST_F(PosixFileSystem, ReadingADirectoryFails) {
  fs::create_directory(path("directory"));
  auto in = files_.open_for_read(path("directory"));
  // Opening a directory succeeds; a caller learns of the mistake at the first read.
  ASSERT_NE(in, nullptr);
  char block[16];
  // Starts at 1, so the 0 expected below must have been set by the failing read.
  std::size_t got = 1;
  EXPECT_EQ(in->read(block, sizeof block, got), std::errc::is_a_directory);
  EXPECT_EQ(got, 0u);
}

TEST_F(PosixFileSystem, DirectoriesNeedTheirParentAndAreMadeOnce) {
  EXPECT_FALSE(files_.make_directory(path("a"), 0755));
  EXPECT_EQ(files_.make_directory(path("a"), 0755), std::errc::file_exists);
  // "b" does not exist, and missing parents are not created on the way.
  EXPECT_EQ(files_.make_directory(path("b/c"), 0755), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(files_.can_search(path("a")));
  write_text(path("file"), "x");
  // The file exists but cannot be searched, so the answer is about directories and not about mere
  // existence.
  EXPECT_FALSE(files_.can_search(path("file")));
  // remove() takes an empty directory as well as a file.
  EXPECT_FALSE(files_.remove(path("a")));
  EXPECT_EQ(files_.remove(path("a")), std::errc::no_such_file_or_directory);
}

// Small writes are gathered, large ones go out at once: in the order given
// either way.
TEST_F(PosixFileSystem, SyncsWrittenFilesAndDirectories) {
  auto file = files_.open_for_write(path("f"), quenlix::symlinks::follow);
  ASSERT_TRUE(file);
  // At 100 KiB this goes out directly, while "abc" and "def" may still be waiting in the buffer.
  // If a large write did not first send what was gathered, "abc" would land behind it.
  const std::string large(100 * 1024, 'L');
  ASSERT_FALSE(file->write("abc", 3));
  ASSERT_FALSE(file->write(large.data(), large.size()));
  file->start_writeback();  // a hint; the bytes are still written once
  ASSERT_FALSE(file->write("def", 3));
  ASSERT_FALSE(file->write(large.data(), large.size()));
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->close());
  // Compared inside EXPECT_TRUE, so a failure does not print some 200 KB of text.
  EXPECT_TRUE(read_text(path("f")) == "abc" + large + "def" + large);
  EXPECT_FALSE(files_.sync_directory(path("")));
  EXPECT_EQ(files_.sync_directory(path("missing")), std::errc::no_such_file_or_directory);
  // An existing file is refused too: the call insists on a directory.
  EXPECT_EQ(files_.sync_directory(path("f")), std::errc::not_a_directory);
}

TEST_F(PosixFileSystem, SetsBothTimesOfAFile) {
  write_text(path("file"), "x");
  const std::time_t when = quenlix::test::local_time(2022, 4, 7, 10, 36, 20);
  ASSERT_FALSE(files_.set_times(path("file"), when));
  // Asks the system directly first, so an error shared by set_times and status() could not hide
  // itself.
  struct stat info {};
  ASSERT_EQ(stat(path("file").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, when);
  EXPECT_EQ(info.st_atime, when);
  EXPECT_EQ(files_.status(path("file"), quenlix::symlinks::follow)->mtime, when);
}

TEST(FileSystemInUse, IsThePosixOneUntilATestPutsAnotherInPlace) {
  EXPECT_EQ(&quenlix::fs(), &quenlix::posix_file_system());
  {
    faulty_file_system faults;
    EXPECT_EQ(&quenlix::fs(), &faults);
    {
      // The objects nest like a stack: a new one takes over, and its end brings back the one
      // before it. They therefore have to be destroyed in the reverse order of their creation.
      faulty_file_system inner;
      EXPECT_EQ(&quenlix::fs(), &inner);
    }
    EXPECT_EQ(&quenlix::fs(), &faults);
  }
  EXPECT_EQ(&quenlix::fs(), &quenlix::posix_file_system());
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

// Only the exact names "." and ".." are refused, so "..." and ".hidden" pass. A backslash is
// refused like a slash, although POSIX does not treat it as a separator.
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

// A CID is a plain name that no control character can make a second log
// line or an odd directory of.
TEST(CidName, IsAPlainNameWithoutControlCharacters) {
  const struct {
    // A std::string and not a C string, because one row holds a zero byte in the middle, which a C
    // string would cut to "A".
    std::string name;
    bool cid;
  } cases[] = {
      {"A1", true},        {"cid-2022_x.y", true}, {"caf\xC3\xA9", true}, {"", false},
      {"..", false},       {"a/b", false},         {"A\n1", false},       {"A\r", false},
      {"\t", false},       {std::string("A\0B", 3), false}, {"A\x1B[1m", false},
      {"A\x7F", false},
  };
  // The row with the bytes C3 A9 must pass: where char is signed they are negative, and a bare
  // comparison with the space character would take them for control characters. 7F lies above the
  // printable range and is refused.
  for (const auto& c : cases) EXPECT_EQ(is_cid_name(c.name), c.cid) << c.name;
}

}  // namespace
