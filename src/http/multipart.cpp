#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlix::http {

namespace {

// RFC 2046: a boundary has 1 to 70 characters.
constexpr std::size_t kBoundaryLimit = 70;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Walks the parameters that follow a header value's first word, as in
// `; name=value; name="quoted value"`, blanks allowed around each piece.
// Inside quotes a backslash escapes only '"' and '\'; any other backslash is
// kept, so that a Windows path sent unescaped as a file name stays whole.
// Calls `visit(name, value)` for each parameter, in order; returns false at
// the first malformed one (no '=', no name, an unclosed quote).
template <typename Visit>
bool for_each_parameter(std::string_view text, Visit visit) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  skip_blanks();
  while (i < text.size()) {
    if (text[i] != ';') return false;
    ++i;
    skip_blanks();
    if (i == text.size() || text[i] == ';') continue;  // an empty parameter

    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && !is_blank(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    skip_blanks();
    if (name.empty() || i == text.size() || text[i] != '=') return false;
    ++i;
    skip_blanks();

    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          value += text[i++];
        } else {
          value += c;
        }
      }
      if (!closed) return false;
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && text[i] != ';' && !is_blank(text[i])) ++i;
      value = text.substr(value_start, i - value_start);
    }
    visit(name, std::move(value));
    skip_blanks();
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file name of an RFC 8187 value ("UTF-8'lang'na%C3%AFve.txt"),
// percent-decoded; empty unless its character set is UTF-8, the only one
// whose bytes can be passed on as they are. A '%' without two hex digits is
// kept as it is.
std::string extended_file_name(std::string_view value) {
  const std::size_t charset_end = value.find('\'');
  if (charset_end == std::string_view::npos) return {};
  const std::size_t language_end = value.find('\'', charset_end + 1);
  if (language_end == std::string_view::npos) return {};
  if (!iequals(value.substr(0, charset_end), "utf-8")) return {};
  const std::string_view encoded = value.substr(language_end + 1);
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const int high = hex_value(encoded[i + 1]);
      const int low = hex_value(encoded[i + 2]);
      if (high >= 0 && low >= 0) {
        name += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    name += encoded[i];
  }
  return name;
}

// The file name given by a Content-Disposition value: its `filename`
// parameter; `filename*` only when there is no plain one (see
// extended_file_name); empty when there is neither. Parameters before a
// malformed one still count.
std::string disposition_file_name(std::string_view value) {
  const std::size_t type_end = std::min(value.find(';'), value.size());
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  for_each_parameter(value.substr(type_end), [&](std::string_view name, std::string text) {
    if (iequals(name, "filename")) {
      if (!plain) plain = std::move(text);
    } else if (iequals(name, "filename*")) {
      if (!extended) extended = std::move(text);
    }
  });
  if (plain) return std::move(*plain);
  if (extended) return extended_file_name(*extended);
  return {};
}

// The file name in a part's header block (lines ending CRLF, then an empty
// line). Header names compare without regard to case; a line starting with a
// blank continues the one before; the first Content-Disposition counts.
std::string header_file_name(std::string_view block) {
  std::string field;  // the header being read, its continuation lines joined
  std::optional<std::string> found;
  const auto take = [&] {
    const std::size_t colon = field.find(':');
    if (found || colon == std::string::npos) return;
    const std::string_view text(field);
    if (iequals(trim_blanks(text.substr(0, colon)), "content-disposition")) {
      found = disposition_file_name(trim_blanks(text.substr(colon + 1)));
    }
  };
  while (!block.empty()) {
    const std::size_t end = std::min(block.find("\r\n"), block.size());
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(std::min(end + 2, block.size()));
    if (line.empty()) break;
    if (is_blank(line.front()) && !field.empty()) {
      field += line;
      continue;
    }
    take();
    field = line;
  }
  take();
  return found ? std::move(*found) : std::string();
}

}  // namespace

// The media type must be multipart/form-data (any case). The boundary
// parameter (any case; the first one counts) may be a token or a quoted
// string, and must have 1 to 70 characters. A malformed parameter list gives
// nullopt too: the body would be read on a guess otherwise.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  content_type = trim_blanks(content_type);
  const std::size_t type_end = std::min(content_type.find(';'), content_type.size());
  if (!iequals(trim_blanks(content_type.substr(0, type_end)), "multipart/form-data")) {
    return std::nullopt;
  }
  std::optional<std::string> boundary;
  const bool well_formed =
      for_each_parameter(content_type.substr(type_end), [&](std::string_view name, std::string value) {
        if (!boundary && iequals(name, "boundary")) boundary = std::move(value);
      });
  if (!well_formed || !boundary || boundary->empty() || boundary->size() > kBoundaryLimit) {
    return std::nullopt;
  }
  return boundary;
}

// The body is read as if a CRLF came before it, so that a first delimiter at
// the very start ("--boundary", without the CRLF) is found like any other.
multipart_parser::multipart_parser(std::string boundary, handlers on)
    : delimiter_("\r\n--" + boundary), on_(std::move(on)), tail_("\r\n") {
  tail_.reserve(delimiter_.size());
  // How far the search moves on when a byte lies under the delimiter's last
  // position: to line it up with that byte's last place in the rest of the
  // delimiter, or past it when it has none there.
  // A shorter shift is always safe, so a delimiter too long for the table
  // only makes the search slower.
  const std::size_t n = delimiter_.size();
  const auto shift = [](std::size_t by) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(by, 255));
  };
  skip_.fill(shift(n));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    skip_[static_cast<unsigned char>(delimiter_[i])] = shift(n - 1 - i);
  }
}

void multipart_parser::deliver(std::string_view data) {
  if (state_ == state::part_content && !data.empty() && on_.part_data) on_.part_data(data);
}

void multipart_parser::begin_part() {
  const std::string file_name = header_file_name(header_);
  header_.clear();
  state_ = state::part_content;
  if (on_.part_begin) on_.part_begin(file_name);
}

void multipart_parser::end_part() {
  if (on_.part_end) on_.part_end();
}

bool multipart_parser::fail() {
  state_ = state::malformed;
  tail_.clear();
  header_.clear();
  return false;
}

std::size_t multipart_parser::scan(std::string_view piece, bool& found) {
  const std::string_view delimiter(delimiter_);
  found = false;

  // First, whether the delimiter starts within the held-back bytes: at
  // offset j, the rest of tail_ must begin the delimiter and `piece` go on
  // with it.
  if (!tail_.empty()) {
    const std::string_view tail(tail_);
    for (std::size_t j = 0; j < tail.size(); ++j) {
      if (tail[j] != delimiter.front()) continue;
      const std::size_t held = tail.size() - j;
      if (tail.substr(j) != delimiter.substr(0, held)) continue;
      const std::size_t missing = delimiter.size() - held;
      const std::size_t present = std::min(missing, piece.size());
      if (piece.substr(0, present) != delimiter.substr(held, present)) continue;
      deliver(tail.substr(0, j));
      if (present == missing) {
        tail_.clear();
        found = true;
        return missing;
      }
      // `piece` ended and may still be followed by the rest of the delimiter.
      tail_.erase(0, j);
      tail_.append(piece);
      return piece.size();
    }
    deliver(tail);
    tail_.clear();
  }

  // The whole delimiter, by Horspool's search: the byte under the
  // delimiter's last position says how far it can move on, most often its
  // whole length, so content is looked at one byte in dozens.
  const std::size_t n = delimiter.size();
  std::size_t at = 0;
  while (at + n <= piece.size()) {
    const auto last = static_cast<unsigned char>(piece[at + n - 1]);
    if (last == static_cast<unsigned char>(delimiter.back()) &&
        piece.compare(at, n - 1, delimiter, 0, n - 1) == 0) {
      deliver(piece.substr(0, at));
      found = true;
      return at + n;
    }
    at += skip_[last];
  }
  // No delimiter starts before `at` (the shifts skip no start whose bytes
  // within `piece` could match); one starting later runs past the end of
  // `piece`. Hold back the longest end of `piece` that begins one: it starts
  // with the CR of the delimiter's CR LF.
  const char* const end = piece.data() + piece.size();
  for (const char* cr = piece.data() + std::min(at, piece.size()); cr != end; ++cr) {
    cr = static_cast<const char*>(std::memchr(cr, delimiter.front(), end - cr));
    if (cr == nullptr) break;
    const std::size_t from = cr - piece.data();
    if (piece.substr(from) == delimiter.substr(0, piece.size() - from)) {
      deliver(piece.substr(0, from));
      tail_.assign(piece.substr(from));
      return piece.size();
    }
  }
  deliver(piece);
  return piece.size();
}

// Content and the preamble are scanned in runs; the few bytes of a
// delimiter's line and of a part's headers are read one at a time.
bool multipart_parser::feed(std::string_view piece) {
  while (!piece.empty()) {
    switch (state_) {
      case state::preamble:
      case state::part_content: {
        bool found = false;
        piece.remove_prefix(scan(piece, found));
        if (found) {
          if (state_ == state::part_content) end_part();
          state_ = state::delimiter_seen;
        }
        continue;
      }
      case state::epilogue:
        return true;
      case state::malformed:
      case state::finished:
        return false;
      default:
        break;
    }

    const char c = piece.front();
    piece.remove_prefix(1);
    switch (state_) {
      case state::delimiter_seen:
        if (c == '-') {
          state_ = state::close_dash;
        } else if (is_blank(c)) {
          state_ = state::padding;
        } else if (c == '\r') {
          state_ = state::delimiter_cr;
        } else {
          return fail();
        }
        break;
      case state::close_dash:
        if (c != '-') return fail();
        state_ = state::epilogue;
        complete_ = true;
        break;
      case state::padding:
        if (c == '\r') {
          state_ = state::delimiter_cr;
        } else if (!is_blank(c)) {
          return fail();
        }
        break;
      case state::delimiter_cr:
        if (c != '\n') return fail();
        state_ = state::part_headers;
        break;
      case state::part_headers: {
        header_ += c;
        const std::string_view block(header_);
        if (block == "\r\n" || block.ends_with("\r\n\r\n")) {
          begin_part();
        } else if (block.size() >= kHeaderLimit) {
          return fail();  // the block would exceed the limit
        }
        break;
      }
      default:
        break;
    }
  }
  return state_ != state::malformed && state_ != state::finished;
}

// Bytes held back at the end of an open part could only have been content:
// no delimiter followed them.
bool multipart_parser::finish() {
  if (state_ == state::finished) return complete_;
  if (state_ == state::part_content) {
    deliver(tail_);
    end_part();
  }
  state_ = state::finished;
  tail_.clear();
  header_.clear();
  return complete_;
}

}  // namespace quenlix::http
