// A long text built by appending, held as a list of fixed-size blocks, so
// that growing it never copies what it already holds: the listing of a
// whole fleet is in memory once, not once plus the copy a growing string
// makes. Writers send the blocks as they stand (one buffer sequence).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class block_text {
 public:
  block_text() = default;
  // Takes `text` over as the first block, without a copy; a short text is
  // a block text.
  block_text(std::string text);  // NOLINT(google-explicit-constructor)

  void append(std::string_view text);
  block_text& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  block_text& operator+=(char c) { return *this += std::string_view(&c, 1); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The blocks in order; together they are the text.
  const std::vector<std::string>& blocks() const { return blocks_; }
  // At most the first `limit` bytes, as one string.
  std::string prefix(std::size_t limit) const;
  // The whole text as one string (a copy).
  std::string str() const { return prefix(size_); }

 private:
  // Large enough that a block is one cheap write, small enough that the
  // unused room of the last one does not matter.
  static constexpr std::size_t kBlockSize = 256 * 1024;

  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};
