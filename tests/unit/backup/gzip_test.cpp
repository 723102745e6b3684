/*
 * Tests compress_file_to_gzip by running it on files in a scratch directory, then checking its
 * return value, the log and the archive it leaves. The size-driven tests build content, compress
 * it and compare the result in two ways: against what the gzip command unpacks, and against the
 * bytes zlib's gzFile functions write for the same input. The remaining tests provoke failures,
 * some with missing paths and some through faulty_file_system, and expect -1 together with a log
 * line that names the file concerned.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup/archive.h"
#include "backup_test_support.h"
#include "faulty_file_system.h"

namespace {

using backup_test::Contains;
using backup_test::LoggedTest;
using backup_test::run_command;
using quenlix::test::faulty_file_system;
using quenlix::test::fs_op;
using quenlix::test::read_text;
using quenlix::test::write_text;

class GzipTest : public LoggedTest {};

struct gzip_case {
  const char* name;
  std::size_t size;
};

class GzipRoundTrip : public GzipTest, public ::testing::WithParamInterface<gzip_case> {};

// Content that does not repeat with the block size, so a lost or doubled
// block shows.
std::string content_of(std::size_t size) {
  std::string text(size, '\0');
  unsigned state = 12345;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return text;
}

TEST_P(GzipRoundTrip, GunzipsToTheSource) {
  const std::string source = dir_.file("kelmo_key.pem");
  const std::string archive = dir_.file("kelmo_key.pem.gz");
  const std::string content = content_of(GetParam().size);
  write_text(source, content);

  ASSERT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), 0);

  const auto gunzipped = run_command("gzip -dc '" + archive + "'");
  ASSERT_TRUE(gunzipped.ok) << "not a whole gzip stream";
  // Comparing the whole content, not just its length, is what exposes swapped or doubled blocks.
  EXPECT_EQ(gunzipped.output, content);
  EXPECT_TRUE(Contains(log(), "compress file " + archive + " len:"));
}

// Text that repeats across block boundaries, so that the compressor finds
// matches there.
std::string text_of(std::size_t size) {
  constexpr std::string_view kLine =
      "-----BEGIN CERTIFICATE----- MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAw\n";
  std::string text;
  while (text.size() < size) text += kLine;
  text.resize(size);
  return text;
}

// What zlib's own gzip file writer makes of `content` fed in 16384-byte
// blocks: devices that check a published archive byte for byte got those
// bytes until now.
std::string zlib_gzip_of(const std::string& content, const std::string& scratch) {
  gzFile gz = gzopen(scratch.c_str(), "wb");
  // An empty result cannot match a real archive, since a gzip stream has at least 18 bytes of
  // header and trailer, so a failed open shows up as a failed comparison.
  if (gz == nullptr) return "";
  // For 2 * 16384 + 5 bytes the writes are 16384, 16384 and 5. Empty content skips the loop, and
  // gzclose still writes a complete, empty gzip stream.
  for (std::size_t at = 0; at < content.size(); at += 16384) {
    const std::size_t size = std::min<std::size_t>(16384, content.size() - at);
    gzwrite(gz, content.data() + at, static_cast<unsigned>(size));
  }
  gzclose(gz);
  return read_text(scratch);
}

TEST_P(GzipRoundTrip, WritesTheBytesOfZlibsGzipWriter) {
  const std::string source = dir_.file("kelmo_key.pem");
  const std::string archive = dir_.file("kelmo_key.pem.gz");
  // Both contents go to the same archive path, so the second pass also checks that a longer
  // archive from the first leaves no tail behind.
  for (const std::string& content : {content_of(GetParam().size), text_of(GetParam().size)}) {
    write_text(source, content);
    ASSERT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), 0);
    EXPECT_EQ(read_text(archive), zlib_gzip_of(content, dir_.file("reference.gz")));
  }
}

// The sizes sit on and around the 16384-byte block: nothing, one byte short, exact multiples, and
// a short and a long remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, GzipRoundTrip,
                         ::testing::Values(gzip_case{"Empty", 0}, gzip_case{"Small", 100},
                                           gzip_case{"OneBlockLessOne", 16383},
                                           gzip_case{"ExactlyOneBlock", 16384},
                                           gzip_case{"ExactlyThreeBlocks", 3 * 16384},
                                           gzip_case{"BlocksAndTail", 2 * 16384 + 5},
                                           gzip_case{"BlocksAndALongTail", 16384 + 9000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GzipTest, MissingSourceFailsAndSaysSo) {
  const std::string source = dir_.file("absent.pem");
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), dir_.file("absent.pem.gz").c_str()), -1);
  EXPECT_TRUE(Contains(log(), "compress_file_to_gzip: can not open " + source + "!\n"));
}

TEST_F(GzipTest, UnwritableDestinationFailsAndSaysSo) {
  const std::string source = dir_.file("a.pem");
  write_text(source, "certificate");
  // The parent directory does not exist, so the source opens and the destination is what fails.
  const std::string archive = dir_.file("no_such_dir/a.pem.gz");
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), -1);
  EXPECT_TRUE(Contains(log(), "gzopen file " + archive + " error\n"));
}

// A full disk must not pass for a published archive, wherever it fills.
TEST_F(GzipTest, FullDiskIsAFailure) {
  const std::string source = dir_.file("a.pem");
  write_text(source, content_of(3 * 16384));
  const std::string archive = dir_.file("a.pem.gz");
  ASSERT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), 0);
  // A successful run gives the archive's full size, from which the cases below place their limits.
  // It must come before any fault is set up.
  const std::uint64_t whole = read_text(archive).size();
  const std::string failed = "compress_file_to_gzip: can not write " + archive + "!\n";
  const struct {
    const char* label;
    // A std::function is needed because two of the cases capture `whole`.
    std::function<void(faulty_file_system&)> fill;
  } cases[] = {
      {"no room at all", [](faulty_file_system& f) { f.fill_disk_after(0); }},
      {"full within the header", [](faulty_file_system& f) { f.fill_disk_after(5); }},
      {"full within the data", [&](faulty_file_system& f) { f.fill_disk_after(whole / 2); }},
      {"full at the last byte", [&](faulty_file_system& f) { f.fill_disk_after(whole - 1); }},
      {"full at the close",
       [](faulty_file_system& f) { f.fail(fs_op::close, ".gz", std::errc::no_space_on_device); }},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps one case's fault from carrying over into the next.
    faulty_file_system faults;
    c.fill(faults);
    // The log can already hold this line from an earlier case, so the test counts how many were
    // added: exactly one per failure.
    const int before = backup_test::Occurrences(log(), failed);
    EXPECT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), -1) << c.label;
    EXPECT_EQ(backup_test::Occurrences(log(), failed), before + 1) << c.label;
  }
}

TEST_F(GzipTest, UnreadableSourceIsAFailure) {
  const std::string source = dir_.file("a.pem");
  write_text(source, content_of(100));
  faulty_file_system faults;
  faults.fail(fs_op::read, "a.pem");
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), dir_.file("a.gz").c_str()), -1);
  // A failed read is reported with the same line as a failed write, and it names the archive, not
  // the source.
  EXPECT_TRUE(Contains(log(), "compress_file_to_gzip: can not write " + dir_.file("a.gz") + "!\n"));
}

}  // namespace
