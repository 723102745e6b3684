/*
 * Fills the last block up to kBlockSize before opening another, keeping size_ equal to the summed
 * block lengths, from which prefix sizes its result.
 */
#include "runtime/block_text.h"

#include <algorithm>
#include <utility>

block_text::block_text(std::string text) : size_(text.size()) {
  if (!text.empty()) blocks_.push_back(std::move(text));
}

void block_text::append(std::string_view text) {
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().size() >= kBlockSize) {
      // Reserved in full at once, so that filling the block never reallocates its text.
      blocks_.emplace_back().reserve(kBlockSize);
    }
    std::string& last = blocks_.back();
    // A block taken over from a string may be longer than a block already.
    const std::size_t room = last.size() < kBlockSize ? kBlockSize - last.size() : 0;
    const std::size_t taken = std::min(room, text.size());
    last.append(text.substr(0, taken));
    size_ += taken;
    text.remove_prefix(taken);
  }
}

std::string block_text::prefix(std::size_t limit) const {
  std::string text;
  text.reserve(std::min(limit, size_));
  for (const std::string& block : blocks_) {
    if (text.size() >= limit) break;
    // The count is clamped to the block's length, so only the block that reaches `limit` is cut.
    text.append(block, 0, limit - text.size());
  }
  return text;
}
