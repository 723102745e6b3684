#include <gtest/gtest.h>

#include <string>

#include "backup/archive.h"
#include "backup_test_support.h"

namespace {

using backup_test::Contains;
using backup_test::LoggedTest;
using backup_test::run_command;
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
  EXPECT_EQ(gunzipped.output, content);
  EXPECT_TRUE(Contains(log(), "compress file " + archive + " len:"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipRoundTrip,
                         ::testing::Values(gzip_case{"Empty", 0}, gzip_case{"Small", 100},
                                           gzip_case{"OneBlockLessOne", 16383},
                                           gzip_case{"ExactlyOneBlock", 16384},
                                           gzip_case{"ExactlyThreeBlocks", 3 * 16384},
                                           gzip_case{"BlocksAndTail", 2 * 16384 + 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GzipTest, MissingSourceFailsAndSaysSo) {
  const std::string source = dir_.file("absent.pem");
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), dir_.file("absent.pem.gz").c_str()), -1);
  EXPECT_TRUE(Contains(log(), "compress_file_to_gzip: can not open " + source + "!\n"));
}

TEST_F(GzipTest, UnwritableDestinationFailsAndSaysSo) {
  const std::string source = dir_.file("a.pem");
  write_text(source, "certificate");
  const std::string archive = dir_.file("no_such_dir/a.pem.gz");
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), archive.c_str()), -1);
  EXPECT_TRUE(Contains(log(), "gzopen file " + archive + " error\n"));
}

// A full disk must not pass for a published archive.
TEST_F(GzipTest, FullDeviceIsAFailure) {
  const std::string source = dir_.file("a.pem");
  write_text(source, content_of(3 * 16384));
  EXPECT_EQ(compress_file_to_gzip(source.c_str(), "/dev/full"), -1);
}

}  // namespace
