/*
 * Feeds multipart bodies to multipart_parser and checks the begin, data and end calls it makes,
 * along with the results of feed() and finish(). A recorder turns the calls into a list of events,
 * joining neighbouring data pieces so that lists from differently cut input can be compared. The
 * parse helpers send the same body whole, cut at given offsets or byte by byte, and many tests
 * rest on the rule that the cuts must not change the events. Further tests cover file names,
 * malformed and cut-off bodies, the header limit and a large stream. The last test covers
 * multipart_boundary, which takes the boundary out of a content type.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quenlix::http::multipart_boundary;
using quenlix::http::multipart_parser;

// What a parser reported, with consecutive data pieces joined: "begin:NAME",
// "data:BYTES", "end".
struct outcome {
  std::vector<std::string> events;
  // Its length depends on how the body was cut, so runs with different cuts are compared through
  // all_true() instead of entry by entry.
  std::vector<bool> fed;  // each feed()'s result
  bool finished = false;  // finish()'s result

  // Compares `fed` as well, so two outcomes are equal only if they also had the same number of
  // feeds.
  bool operator==(const outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the events with it when a
// comparison of outcomes fails.
void PrintTo(const outcome& o, std::ostream* os) {
  *os << ::testing::PrintToString(o.events) << " fed " << ::testing::PrintToString(o.fed)
      << " finished " << o.finished;
}

// The handlers capture `this`, so a recorder has to stay where it was constructed for as long as
// its parser is used.
class recorder {
 public:
  explicit recorder(const std::string& boundary)
      : parser_(boundary, {[this](std::string_view name) { add("begin:" + std::string(name)); },
                           [this](std::string_view data) { add_data(data); },
                           [this] { add("end"); }}) {}

  bool feed(std::string_view piece) {
    const bool ok = parser_.feed(piece);
    result_.fed.push_back(ok);
    return ok;
  }
  outcome finish() {
    result_.finished = parser_.finish();
    return result_;
  }
  const outcome& so_far() const { return result_; }

 private:
  void add(std::string event) {
    result_.events.push_back(std::move(event));
    // Closes the current run of data, so that data of a later part starts an event of its own
    // instead of growing an older one.
    data_open_ = false;
  }
  void add_data(std::string_view data) {
    // An empty piece would add a bare "data:" event and make an empty file look as if it had
    // content.
    EXPECT_FALSE(data.empty()) << "empty data piece";
    if (!data_open_) result_.events.push_back("data:");
    // While a run is open the last event is the "data:" one, because add() clears the flag with
    // every other event.
    result_.events.back().append(data);
    data_open_ = true;
  }

  outcome result_;
  bool data_open_ = false;
  // Declared last, so the result and the flag its handlers write to exist before it is constructed
  // and are destroyed after it.
  multipart_parser parser_;
};

// The body fed in pieces that end at `cuts` (ascending offsets), then
// finished. Only the events and finish()'s result are compared by callers
// that vary the cuts; `fed` then holds one entry per piece.
outcome parse_cut(const std::string& boundary, std::string_view body,
                  const std::vector<std::size_t>& cuts) {
  recorder r(boundary);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    // Equal neighbouring cuts, or a first cut of 0, feed an empty piece, which the parser has to
    // accept. A cut smaller than `from` would wrap the length around and feed far too much, hence
    // the ascending order.
    r.feed(body.substr(from, cut - from));
    from = cut;
  }
  // Runs even without cuts, so `fed` has at least one entry; after a cut at the very end this
  // piece is empty.
  r.feed(body.substr(from));
  return r.finish();
}

outcome parse_whole(const std::string& boundary, std::string_view body) {
  return parse_cut(boundary, body, {});
}

outcome parse_bytewise(const std::string& boundary, std::string_view body) {
  recorder r(boundary);
  // An empty body leads to no feed() at all, and finish() is then the first call the parser gets.
  for (const char c : body) r.feed(std::string_view(&c, 1));
  return r.finish();
}

// True for an empty list too, which is what parse_bytewise() leaves for an empty body.
bool all_true(const std::vector<bool>& results) {
  return std::all_of(results.begin(), results.end(), [](bool ok) { return ok; });
}

// Starts with four hyphens of its own, so a delimiter line made from it starts with six.
const std::string kBoundary = "----quenlixFormBoundary7MA4YWxkTrZu0gW";

// The line break before "-----END" and its five hyphens match the first seven bytes of the
// delimiter before the E breaks the match. The final CRLF is content: only the one added in front
// of the delimiter belongs to the delimiter.
const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\r\nMIIBszCCAVmgAwIBAgIUQX\r\n-----END CERTIFICATE-----\r\n";

// A file field and a plain field, as a browser sends them.
const std::string kTwoParts = "--" + kBoundary +
                              "\r\n"
                              "Content-Disposition: form-data; name=\"file\"; filename=\"device.pem\"\r\n"
                              "Content-Type: application/x-pem-file\r\n"
                              "\r\n" +
                              kCertificate + "\r\n--" + kBoundary +
                              "\r\n"
                              "Content-Disposition: form-data; name=\"SerialNo\"\r\n"
                              "\r\n"
                              "QX-000123"
                              "\r\n--" +
                              kBoundary + "--\r\n";

// The second part has a field name but no file name, so its begin event carries an empty text.
const std::vector<std::string> kTwoPartsEvents = {
    "begin:device.pem", "data:" + kCertificate, "end", "begin:", "data:QX-000123", "end"};

// A short boundary and content full of near-delimiters, with a preamble,
// transport padding and an epilogue: small enough to cut everywhere.
const std::string kShort = "xYz42";
// Beginnings of "\r\n--xYz42" that break off at different bytes, some with a CR directly before
// the next attempt. The last one, "\r\n--xYz", runs straight into the real delimiter, so a failed
// match must not swallow the CR that starts the next.
const std::string kTrickyContent = "a\r\n--xYz4\r\n-\r\n--\r\r\n\r\n--xYz\r\n--xY\r\r\n--xYz";
// Also mixes upper and lower case in header names and uses a file name without quotes. The
// delimiter line in the epilogue must not open a third part.
const std::string kTricky =
    "preamble --xYz42 not at a line start\r\n"
    "--xYz42 \t\r\n"
    "content-disposition: form-data; name=\"f\"; FILENAME=report.bin\r\n"
    "\r\n" +
    kTrickyContent +
    "\r\n--xYz42\r\n"
    "Content-Disposition: form-data; name=\"n\"\r\n"
    "\r\n"
    "v"
    "\r\n--xYz42--\r\n"
    "epilogue\r\n--xYz42\r\ngarbage";
const std::vector<std::string> kTrickyEvents = {"begin:report.bin", "data:" + kTrickyContent, "end",
                                                "begin:",           "data:v",                 "end"};

TEST(MultipartParserTest, DeliversTwoPartsFedWhole) {
  const outcome result = parse_whole(kBoundary, kTwoParts);
  EXPECT_EQ(result.events, kTwoPartsEvents);
  EXPECT_TRUE(all_true(result.fed));
  EXPECT_TRUE(result.finished);
}

TEST(MultipartParserTest, DeliversTwoPartsFedOneByteAtATime) {
  const outcome result = parse_bytewise(kBoundary, kTwoParts);
  EXPECT_EQ(result.events, kTwoPartsEvents);
  EXPECT_TRUE(all_true(result.fed));
  EXPECT_TRUE(result.finished);
}

TEST(MultipartParserTest, DeliversTwoPartsSplitAtEveryByte) {
  const outcome whole = parse_whole(kBoundary, kTwoParts);
  // Both ends are included: a cut at 0 makes the first piece empty, one at the full size the last.
  for (std::size_t cut = 0; cut <= kTwoParts.size(); ++cut) {
    const outcome split = parse_cut(kBoundary, kTwoParts, {cut});
    ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
    ASSERT_TRUE(all_true(split.fed)) << "cut at " << cut;
    ASSERT_TRUE(split.finished) << "cut at " << cut;
  }
}

TEST(MultipartParserTest, KeepsNearDelimitersInContentWhateverTheCuts) {
  const outcome whole = parse_whole(kShort, kTricky);
  EXPECT_EQ(whole.events, kTrickyEvents);
  EXPECT_TRUE(whole.finished);
  // Here the complete outcome can be compared, since bytewise feeding gives exactly one true
  // result per byte of the body.
  EXPECT_EQ(parse_bytewise(kShort, kTricky), (outcome{kTrickyEvents,
                                                      std::vector<bool>(kTricky.size(), true), true}));
  // Every pair of cuts: three pieces of every length, ending anywhere.
  for (std::size_t first = 0; first <= kTricky.size(); ++first) {
    // Starts at `first`, so the middle piece may be empty as well.
    for (std::size_t second = first; second <= kTricky.size(); ++second) {
      const outcome split = parse_cut(kShort, kTricky, {first, second});
      ASSERT_EQ(split.events, kTrickyEvents) << "cuts at " << first << ", " << second;
      ASSERT_TRUE(all_true(split.fed)) << "cuts at " << first << ", " << second;
      ASSERT_TRUE(split.finished) << "cuts at " << first << ", " << second;
    }
  }
}

// Bodies pieced together at random from the grammar's fragments, well formed
// or not: however they are cut, the parser reports the same.
TEST(MultipartParserTest, ReportsTheSameForAnyCutsOfRandomBodies) {
  // Made for the boundary "b". The last fragment needs its explicit length, because the NUL in it
  // would otherwise end the text at once.
  const std::vector<std::string> fragments = {
      "--b", "\r\n", "\r", "\n", "-", " ", "x", "b", "\r\n--b", "\r\n--b--", "\r\n\r\n",
      "Content-Disposition: form-data; filename=\"a\"", std::string("\0\xff", 2)};
  // A fixed seed gives the same bodies on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const int count = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < count; ++i) {
      body += fragments[std::uniform_int_distribution<std::size_t>(0, fragments.size() - 1)(random)];
    }
    std::vector<std::size_t> cuts(std::uniform_int_distribution<int>(0, 4)(random));
    for (auto& cut : cuts) cut = std::uniform_int_distribution<std::size_t>(0, body.size())(random);
    // parse_cut() needs ascending offsets; duplicates may remain and feed empty pieces.
    std::sort(cuts.begin(), cuts.end());

    SCOPED_TRACE(::testing::PrintToString(body));
    const outcome whole = parse_whole("b", body);
    const outcome bytewise = parse_bytewise("b", body);
    const outcome split = parse_cut("b", body, cuts);
    ASSERT_EQ(bytewise.events, whole.events);
    ASSERT_EQ(split.events, whole.events);
    // A malformed body may fail at a different feed for each way of cutting, so only whether some
    // feed failed is compared.
    ASSERT_EQ(all_true(bytewise.fed), all_true(whole.fed));
    ASSERT_EQ(all_true(split.fed), all_true(whole.fed));
    ASSERT_EQ(bytewise.finished, whole.finished);
    ASSERT_EQ(split.finished, whole.finished);
  }
}

// A file part around `content`, then the close delimiter.
std::string file_body(const std::string& boundary, std::string_view content) {
  // The CRLF after the content belongs to the closing delimiter. Content that itself ends in CRLF
  // therefore has two in a row, and the first must be delivered.
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
         std::string(content) + "\r\n--" + boundary + "--\r\n";
}

TEST(MultipartParserTest, DeliversContentThatLooksLikeDelimitersIntact) {
  const std::vector<std::string> contents = {
      "\r\n--",
      "\r\n--" + kBoundary.substr(0, 8),
      "line\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "\r\nmore",
      "\r\n-\r\n--\r\n--" + kBoundary.substr(0, 3) + "\r\r\n\r\n--",
      "--" + kBoundary,  // not at a line start: content
      "ends with CR LF\r\n",
      "ends with\r\n--" + kBoundary.substr(0, 5),
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(::testing::PrintToString(content));
    const std::vector<std::string> expected = {"begin:f.bin", "data:" + content, "end"};
    const std::string body = file_body(kBoundary, content);
    // Compares the exact event list, so content taken for a delimiter would show as a shortened
    // data event or an extra part.
    EXPECT_EQ(parse_whole(kBoundary, body).events, expected);
    const outcome bytewise = parse_bytewise(kBoundary, body);
    EXPECT_EQ(bytewise.events, expected);
    EXPECT_TRUE(bytewise.finished);
  }
}

// The delimiter is looked for by skipping through content: random content
// strewn with beginnings of the delimiter, cut anywhere, comes out whole for
// a short boundary, a usual one and one longer than the skips can express.
TEST(MultipartParserTest, FindsTheDelimiterWhateverItsLengthAndTheCuts) {
  std::mt19937 random(18);
  // The delimiter is four bytes longer than each boundary, so it has 5 bytes for "b" and 304 for
  // the longest. That one exceeds the 70 characters multipart_boundary() accepts and is therefore
  // handed to the parser directly.
  for (const std::string& boundary : {std::string("b"), kBoundary, std::string(300, 'q')}) {
    const std::string delimiter = "\r\n--" + boundary;
    for (int round = 0; round < 50; ++round) {
      std::string content;
      while (content.size() < 20000) {
        const int kind = std::uniform_int_distribution<int>(0, 3)(random);
        // About one step in four adds a beginning of the delimiter; the others add a single random
        // byte, which may be a CR, LF or hyphen too.
        if (kind == 0) {
          // A proper beginning of the delimiter, never all of it.
          content += delimiter.substr(
              0, std::uniform_int_distribution<std::size_t>(1, delimiter.size() - 1)(random));
        } else {
          content += static_cast<char>(random());
        }
      }
      // Content must not hold the delimiter itself; where a beginning was
      // completed by chance, one byte of it is changed.
      for (std::size_t at; (at = content.find(delimiter)) != std::string::npos;) {
        // Flips the lowest bit of the last byte: for the boundary "b", 0x62 becomes 0x63, a "c".
        // The search then starts over until no full delimiter is left, since one would end the
        // part early and make the expected events wrong.
        content[at + delimiter.size() - 1] ^= 0x01;
      }
      std::vector<std::size_t> cuts(std::uniform_int_distribution<int>(0, 8)(random));
      const std::string body = file_body(boundary, content);
      for (auto& cut : cuts)
        cut = std::uniform_int_distribution<std::size_t>(0, body.size())(random);
      std::sort(cuts.begin(), cuts.end());
      const outcome got = parse_cut(boundary, body, cuts);
      // Must stop the test on failure, because the next check reads the second event.
      ASSERT_EQ(got.events.size(), 3u) << boundary.size();
      // Compared as a plain bool, so a failure does not print two texts of some 20,000 bytes.
      EXPECT_TRUE(got.events[1] == "data:" + content) << boundary.size();
      EXPECT_TRUE(got.finished);
    }
  }
}

TEST(MultipartParserTest, DeliversBinaryContentWithNulAndHighBytes) {
  std::string content;
  for (int round = 0; round < 3; ++round) {
    for (int byte = 0; byte < 256; ++byte) content += static_cast<char>(byte);
    // The length of 9 is needed because of the NULs inside. The second NUL follows "\r\n--", where
    // the delimiter goes on with a hyphen, so a possible match breaks off on a zero byte.
    content += std::string("\0\xff\r\n--\0\r\n", 9);
  }
  const std::vector<std::string> expected = {"begin:f.bin", "data:" + content, "end"};
  const std::string body = file_body(kBoundary, content);
  EXPECT_EQ(parse_whole(kBoundary, body).events, expected);
  EXPECT_EQ(parse_bytewise(kBoundary, body).events, expected);
}

TEST(MultipartParserTest, ReportsEmptyFileAsBeginAndEndWithoutData) {
  const std::string body = file_body(kBoundary, "");
  // The delimiter's CRLF follows the blank line directly, so there is no content byte to report
  // and the data handler must not be called.
  const std::vector<std::string> expected = {"begin:f.bin", "end"};
  for (const outcome& result : {parse_whole(kBoundary, body), parse_bytewise(kBoundary, body)}) {
    EXPECT_EQ(result.events, expected);
    EXPECT_TRUE(result.finished);
  }
}

TEST(MultipartParserTest, ReadsPartWithoutHeaders) {
  // The blank line comes right after the delimiter line, so the header block is empty. The body
  // also ends without a line break after "--b--", and finish() still has to report it complete.
  const std::string body = "--b\r\n\r\nvalue\r\n--b--";
  const outcome result = parse_whole("b", body);
  EXPECT_EQ(result.events, (std::vector<std::string>{"begin:", "data:value", "end"}));
  EXPECT_TRUE(result.finished);
}

TEST(MultipartParserTest, IgnoresPreambleAndEpilogue) {
  // The close delimiter is followed by two blanks, which count as padding. What comes after it
  // looks like a further part but must cause neither events nor a failed feed.
  const std::string body =
      "This is the preamble. --b is no delimiter here.\r\n"
      "\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
      "1\r\n--b--  \r\n"
      "This is the epilogue.\r\n--b\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nzz\r\n--b--";
  const outcome result = parse_whole("b", body);
  EXPECT_EQ(result.events, (std::vector<std::string>{"begin:", "data:1", "end"}));
  EXPECT_TRUE(all_true(result.fed));
  EXPECT_TRUE(result.finished);
}

TEST(MultipartParserTest, CloseDelimiterRightAfterOpeningHasNoParts) {
  // The first delimiter is already the closing one: a complete body with no parts, not an error.
  const outcome result = parse_whole("b", "--b--\r\n");
  EXPECT_TRUE(result.events.empty());
  EXPECT_TRUE(result.finished);
}

struct file_name_case {
  std::string headers;  // the part's header lines, each ending CRLF
  // Empty when the headers give no usable file name; the part is still reported.
  std::string file_name;
};

TEST(MultipartParserTest, ReadsFileNameFromContentDisposition) {
  // The rows also fix which name wins. A plain filename beats filename* in either order, and the
  // first Content-Disposition beats a second. filename* is percent-decoded for UTF-8, while the
  // ISO-8859-1 one gives no name. In quotes, a backslash before a quote is dropped, but those in
  // "C:\certs\dev.pem" stay.
  const std::vector<file_name_case> cases = {
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n", "a.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=a.txt\r\n", "a.txt"},
      {"Content-Disposition: form-data; name=f; filename=a.txt; size=3\r\n", "a.txt"},
      {"Content-Disposition: form-data;filename=\"a.txt\";name=\"f\"\r\n", "a.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename = \"a.txt\"\r\n", "a.txt"},
      {"CONTENT-DISPOSITION: form-data; name=\"f\"; FileName=\"Up.TXT\"\r\n", "Up.TXT"},
      {"content-disposition:form-data; filename=\"a.txt\"\r\n", "a.txt"},
      {"Content-Disposition: form-data; name=\"f\"\r\n", ""},
      {"Content-Disposition: form-data; name=\"filename\"\r\n", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n", ""},
      {"Content-Type: text/plain\r\n", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"my file; v2.txt\"\r\n",
       "my file; v2.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"\r\n",
       "say \"hi\".txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\certs\\dev.pem\"\r\n",
       "C:\\certs\\dev.pem"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"unclosed.txt\r\n", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''na%C3%AFve.txt\r\n",
       "na\xC3\xAFve.txt"},
      {"Content-Disposition: form-data; filename=\"plain.txt\"; filename*=UTF-8''fancy.txt\r\n",
       "plain.txt"},
      {"Content-Disposition: form-data; filename*=UTF-8''fancy.txt; filename=\"plain.txt\"\r\n",
       "plain.txt"},
      {"Content-Disposition: form-data; filename*=ISO-8859-1''caf%E9.txt\r\n", ""},
      {"Content-Type: text/plain\r\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"second-line.txt\"\r\n",
       "second-line.txt"},
      {"Content-Disposition: form-data; name=\"f\";\r\n\tfilename=\"folded.txt\"\r\n", "folded.txt"},
      {"Content-Disposition: form-data; filename=\"first.txt\"\r\n"
       "Content-Disposition: form-data; filename=\"second.txt\"\r\n",
       "first.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    // Each header line brings its own CRLF, so the one added here forms the blank line that ends
    // the headers.
    const std::string body = "--b\r\n" + c.headers + "\r\nX\r\n--b--\r\n";
    const std::vector<std::string> expected = {"begin:" + c.file_name, "data:X", "end"};
    const outcome whole = parse_whole("b", body);
    EXPECT_EQ(whole.events, expected);
    EXPECT_TRUE(whole.finished);
    EXPECT_EQ(parse_bytewise("b", body).events, expected);
  }
}

struct cut_case {
  std::string body;  // a body the client stopped sending mid-way
  std::vector<std::string> events;
};

TEST(MultipartParserTest, EndsOpenPartOnFinishOfCutOffBody) {
  const std::string head = "--b\r\nContent-Disposition: form-data; filename=\"c.bin\"\r\n\r\n";
  // Once begin was reported, finish() has to deliver any bytes held back and then report the end.
  // In the rows where the first part's headers never became complete there was no begin, so no end
  // may follow either.
  const std::vector<cut_case> cases = {
      {head + "half of the con", {"begin:c.bin", "data:half of the con", "end"}},
      // Held back as a possible delimiter, then content after all.
      {head + "data\r\n--", {"begin:c.bin", "data:data\r\n--", "end"}},
      {head + "data\r", {"begin:c.bin", "data:data\r", "end"}},
      {head, {"begin:c.bin", "end"}},
      // The delimiter arrived: the part ended there, the next one never came.
      {head + "data\r\n--b", {"begin:c.bin", "data:data", "end"}},
      {head + "data\r\n--b\r\nContent-Disp", {"begin:c.bin", "data:data", "end"}},
      {head + "data\r\n--b-", {"begin:c.bin", "data:data", "end"}},
      {"--b\r\nContent-Disposition: form-da", {}},
      {"--b", {}},
      {"preamble only", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    for (const outcome& result : {parse_whole("b", c.body), parse_bytewise("b", c.body)}) {
      EXPECT_EQ(result.events, c.events);
      // A body that merely stops is no fault to feed(); only the false result of finish() tells
      // the caller that it is incomplete.
      EXPECT_TRUE(all_true(result.fed));
      EXPECT_FALSE(result.finished);
    }
  }
}

TEST(MultipartParserTest, HoldsBackOnlyWhatMayBeginDelimiter) {
  recorder r("b");
  // The last three bytes, "\r\n-", match the start of "\r\n--b" and have to wait, while "abc" must
  // be out before the next feed.
  r.feed("--b\r\n\r\nabc\r\n-");
  EXPECT_EQ(r.so_far().events, (std::vector<std::string>{"begin:", "data:abc"}));
  r.feed("x");  // "\r\n-x" cannot begin the delimiter any more
  EXPECT_EQ(r.so_far().events, (std::vector<std::string>{"begin:", "data:abc\r\n-x"}));
}

struct malformed_case {
  std::string body;
  std::vector<std::string> events;  // reported before the fault was found
};

TEST(MultipartParserTest, RejectsMalformedBodyAndReportsNothingAfter) {
  // Leaves the part open after its single content byte, so each row decides what follows.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1";
  // In the first four rows the delimiter itself is complete, so the part has ended before the bad
  // byte after it is seen. The fifth row's header block has 6 + 8192 + 4 = 8202 bytes, over the
  // limit of 8192, and fails before any begin.
  const std::vector<malformed_case> cases = {
      {part + "\r\n--bX\r\n\r\n2\r\n--b--", {"begin:", "data:1", "end"}},
      {part + "\r\n--b-X", {"begin:", "data:1", "end"}},
      {part + "\r\n--b \tX", {"begin:", "data:1", "end"}},
      {part + "\r\n--b\rX", {"begin:", "data:1", "end"}},
      {"--b\r\nName: " + std::string(8 * 1024, 'v') + "\r\n\r\n1\r\n--b--", {}},
      {part + "\r\n--b\r\nName: " + std::string(9000, 'v') + "\r\n\r\n2\r\n--b--",
       {"begin:", "data:1", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body.substr(0, 80)));
    for (const bool bytewise : {false, true}) {
      recorder r("b");
      if (bytewise) {
        // Goes on feeding after the fault, so the parser is also called many times in its failed
        // state.
        for (const char ch : c.body) r.feed(std::string_view(&ch, 1));
      } else {
        r.feed(c.body);
      }
      // Looks at the last result only: bytewise, the fault may show before the final byte, and
      // each later feed has to fail as well.
      EXPECT_FALSE(r.so_far().fed.back());
      // Well-formed input after the fault changes nothing.
      EXPECT_FALSE(r.feed("\r\n--b\r\n\r\nmore\r\n--b--\r\n"));
      const outcome result = r.finish();
      EXPECT_EQ(result.events, c.events);
      EXPECT_FALSE(result.finished);
    }
  }
}

TEST(MultipartParserTest, AcceptsHeaderBlockUpToLimit) {
  constexpr std::size_t kLimit = 8 * 1024;
  // "Name: " + value + CRLF + CRLF makes the block `size` bytes long.
  for (const std::size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    // The 10 covers the six bytes of "Name: " and the four of the two line ends, so a block of
    // 8192 bytes has a value of 8182.
    const std::string block = "Name: " + std::string(size - 10, 'v') + "\r\n\r\n";
    ASSERT_EQ(block.size(), size);
    const outcome result = parse_whole("b", "--b\r\n" + block + "1\r\n--b--");
    // The limit itself is still allowed, and it includes the blank line: 8192 bytes pass, 8193 are
    // refused before the part begins.
    if (size <= kLimit) {
      EXPECT_EQ(result.events, (std::vector<std::string>{"begin:", "data:1", "end"}));
      EXPECT_TRUE(result.finished);
    } else {
      EXPECT_TRUE(result.events.empty());
      EXPECT_FALSE(result.fed.back());
      EXPECT_FALSE(result.finished);
    }
  }
}

TEST(MultipartParserTest, WorksWithoutHandlers) {
  // The empty braces set no handlers. The body has a part with content, so parsing passes the
  // points where each of the three would be called.
  multipart_parser parser("b", {});
  EXPECT_TRUE(parser.feed(file_body("b", "content")));
  EXPECT_TRUE(parser.finish());
}

// A 20 MiB file fed in 64 KiB pieces: each piece's content comes out by the
// end of its feed() but for fewer bytes than the delimiter has, and never in
// a data piece larger than a fed piece plus the delimiter.
TEST(MultipartParserTest, StreamsLargeFileWithoutAccumulating) {
  constexpr std::size_t kContentSize = 20u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  const std::string boundary = "----quenlixLargeUpload" + std::string(20, 'Q');
  // The four are the CRLF and the two hyphens in front of the boundary: 42 + 4 = 46 bytes.
  const std::size_t delimiter_size = boundary.size() + 4;
  // Pseudo-random bytes with a near-delimiter every 4093 bytes: the boundary
  // but its last character, then another one.
  const std::string near = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "x";
  // Computes each byte from its offset, so the data handler can check what arrives without the
  // test holding 20 MiB in memory.
  const auto content_byte = [&](std::size_t i) {
    // A piece of 65536 bytes is 16 cycles of 4093 and 48 bytes more, so the near-delimiters shift
    // against the piece ends and some get cut by them.
    const std::size_t in_cycle = i % 4093;
    if (in_cycle < near.size()) return near[in_cycle];
    return static_cast<char>((i * 2654435761u) >> 13);
  };
  const std::string head =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"db\"; filename=\"big.db\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::size_t body_size = head.size() + kContentSize + tail.size();
  // Maps an offset in the whole body to the head, the content or the tail, in that order.
  const auto body_byte = [&](std::size_t at) {
    if (at < head.size()) return head[at];
    if (at < head.size() + kContentSize) return content_byte(at - head.size());
    return tail[at - head.size() - kContentSize];
  };

  // Also the content offset of the next byte expected, so a lost or doubled byte puts the bytes
  // after it out of step with the pattern.
  std::size_t delivered = 0;
  std::size_t largest = 0;
  std::size_t wrong_bytes = 0;
  int begins = 0;
  int ends = 0;
  multipart_parser parser(boundary, {[&](std::string_view name) {
                                       ++begins;
                                       EXPECT_EQ(name, "big.db");
                                     },
                                     [&](std::string_view data) {
                                       largest = std::max(largest, data.size());
                                       for (const char c : data) {
                                         // Counted here and checked once at the end, which avoids
                                         // one failure message per byte if the content gets out of
                                         // step.
                                         if (c != content_byte(delivered++)) ++wrong_bytes;
                                       }
                                     },
                                     [&] { ++ends; }});
  std::string piece;
  for (std::size_t at = 0; at < body_size; at += kPiece) {
    piece.clear();
    for (std::size_t i = at; i < std::min(at + kPiece, body_size); ++i) piece += body_byte(i);
    ASSERT_TRUE(parser.feed(piece));
    // The content bytes fed so far: the head is taken off and the tail cut away by the minimum.
    // The head has 110 bytes, so after the first piece this is 65536 - 110 = 65426. The comparison
    // keeps the unsigned subtraction from wrapping while only the head was fed.
    const std::size_t fed_content =
        std::min(kContentSize, at + piece.size() > head.size() ? at + piece.size() - head.size() : 0);
    // The delimiter size is added on the left instead of subtracted on the right, where a small
    // `fed_content` would wrap around.
    ASSERT_GE(delivered + delimiter_size, fed_content) << "after the piece at " << at;
  }
  EXPECT_TRUE(parser.finish());
  EXPECT_EQ(delivered, kContentSize);
  EXPECT_EQ(wrong_bytes, 0u);
  // At most 65536 + 46 = 65582 bytes: one fed piece and what was held back before it. A parser
  // that collected the file first would exceed this.
  EXPECT_LE(largest, kPiece + delimiter_size);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

struct boundary_case {
  std::string content_type;
  // Empty when the content type is not multipart/form-data or names no usable boundary.
  std::optional<std::string> boundary;
};

TEST(MultipartBoundaryTest, ReadsBoundaryFromContentType) {
  // The greatest length accepted; the rows that add one more character are refused, with quotes or
  // without.
  const std::string longest(70, 'a');
  // Both the type and the parameter name must match as a whole, so "form-data-x" and "xboundary"
  // give nothing, while their case does not matter. Of two boundaries the first counts. Quotes are
  // removed and an escaped quote inside them is resolved, but an empty or unclosed value is
  // refused.
  const std::vector<boundary_case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=\"gc0p4Jq0M2Yt08jU534c0p\"", "gc0p4Jq0M2Yt08jU534c0p"},
      {"multipart/form-data; boundary=\"with space:and=more\"", "with space:and=more"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
      {"Multipart/Form-Data; BOUNDARY=xyz", "xyz"},
      {"multipart/form-data;boundary=xyz", "xyz"},
      {"  multipart/form-data ;  boundary=xyz  ", "xyz"},
      {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
      {"multipart/form-data; boundary=xyz; charset=utf-8", "xyz"},
      {"multipart/form-data; boundary=first; boundary=second", "first"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "a", std::nullopt},
      {"multipart/form-data; boundary=\"" + longest + "a\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; xboundary=xyz", std::nullopt},
      {"multipart/mixed; boundary=xyz", std::nullopt},
      {"multipart/form-data-x; boundary=xyz", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"text/plain; boundary=xyz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
  }
}

}  // namespace
