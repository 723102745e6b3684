#include "runtime/block_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

std::string joined(const block_text& text) {
  std::string all;
  for (const std::string& block : text.blocks()) all += block;
  return all;
}

// Pieces of every size around a block's (a row, a whole block, several
// blocks at once) come out in order, none lost, none doubled, and no block
// but a taken-over string outgrows a block of the first one's size.
TEST(BlockText, HoldsEveryAppendInOrder) {
  block_text text(std::string("head:"));
  std::string expected = "head:";
  std::size_t seed = 1;
  for (const std::size_t length :
       {1UL, 60UL, 4096UL, 262143UL, 262144UL, 262145UL, 1UL, 900000UL}) {
    std::string piece(length, '\0');
    for (char& c : piece) c = static_cast<char>('a' + (seed++ % 26));
    text.append(piece);
    expected += piece;
  }
  text += ',';
  expected += ',';

  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(joined(text), expected);
  ASSERT_GT(text.blocks().size(), 4U);
  for (std::size_t i = 1; i < text.blocks().size(); ++i) {
    EXPECT_LE(text.blocks()[i].size(), text.blocks()[1].size()) << "block " << i;
  }
  EXPECT_EQ(text.str(), expected);
  for (const std::size_t cut : {0UL, 5UL, 262149UL, expected.size(), expected.size() + 10}) {
    EXPECT_EQ(text.prefix(cut), expected.substr(0, cut)) << "prefix " << cut;
  }
}

TEST(BlockText, EmptyHasNoBlocks) {
  block_text text{std::string()};
  text.append("");
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(text.blocks().empty());
  EXPECT_EQ(text.prefix(10), "");
}

}  // namespace
