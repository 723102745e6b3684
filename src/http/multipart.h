// A streaming parser of multipart/form-data bodies: it is fed the body in
// pieces of any size and reports each part's begin (with its file name), its
// data in pieces, and its end. Memory stays constant whatever the body size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenlix::http {

// The boundary parameter of a multipart/form-data Content-Type value
// (quoted or not), or nullopt when the value is not multipart/form-data or
// names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class multipart_parser {
 public:
  struct handlers {
    // A part starts; `file_name` is the filename parameter of its
    // Content-Disposition header, empty when it has none.
    std::function<void(std::string_view file_name)> part_begin;
    // The next bytes of the current part's content.
    std::function<void(std::string_view data)> part_data;
    // The current part is complete.
    std::function<void()> part_end;
  };

  multipart_parser(std::string boundary, handlers on);

  // Feeds the next piece of the body. Returns false once the body is found
  // malformed; later pieces are then ignored.
  bool feed(std::string_view piece);

  // Ends the body. A part still open (the client stopped mid-way) is ended
  // with part_end, so its data so far is kept. True when the body was
  // complete and well formed.
  bool finish();

 private:
  // Where in the body the parser is. The delimiter is "\r\n--" + boundary;
  // the states between delimiter_seen and part_headers read the rest of its
  // line: "--" (the close delimiter), or blanks and CRLF before a part.
  enum class state {
    preamble,        // before the first delimiter: skipped
    delimiter_seen,  // just after a delimiter
    close_dash,      // after "-": a second one closes the body
    padding,         // blanks after a delimiter
    delimiter_cr,    // CR after a delimiter; LF starts a part's headers
    part_headers,    // collecting a part's header block
    part_content,    // in a part's content
    epilogue,        // after the close delimiter: skipped
    malformed,       // stopped: nothing more is read or reported
    finished,        // finish() was called
  };

  // A part's header block, its empty line included, may take this many bytes.
  static constexpr std::size_t kHeaderLimit = 8 * 1024;

  // Looks for the delimiter in tail_ followed by `piece`. Content before it
  // goes to part_data (in a part; the preamble is dropped), and a possible
  // beginning of the delimiter at the end is held back in tail_. Returns the
  // number of bytes of `piece` used, and sets `found` when the delimiter ended
  // within them.
  std::size_t scan(std::string_view piece, bool& found);
  void deliver(std::string_view data);
  void begin_part();
  void end_part();
  bool fail();

  std::string delimiter_;  // "\r\n--" + boundary
  // The delimiter search's shift for each byte under its last position.
  std::array<std::uint8_t, 256> skip_{};
  handlers on_;
  state state_ = state::preamble;
  bool complete_ = false;  // the close delimiter was seen (kept for finish())
  // Bytes seen but not yet reported: always a proper beginning of
  // delimiter_, so shorter than it.
  std::string tail_;
  std::string header_;  // the current part's header block, at most kHeaderLimit
};

}  // namespace quenlix::http
