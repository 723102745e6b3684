/*
 * Checks the static file service by calling serve_static directly and comparing the bytes a client
 * would get, with no socket involved. The fixture builds a document root in a scratch directory
 * and puts secrets next to it, so a path that escapes the root shows up in the reply. Its get and
 * head helpers pass the result to receive, which turns either form of reply, a prepared message or
 * a file range, into raw bytes and parses them back into status, fields and body. Because receive
 * also checks the framing, each request in these tests verifies Content-Length or the absence of a
 * body.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using quenlix::http::content_type_for;
using quenlix::http::serve_static;
using quenlix::test::scratch_dir;
using quenlix::test::write_text;

// A reply as the client receives it, taken apart.
struct reply {
  // Kept whole so that a test can search the header as well as the body for text that must not
  // leak.
  std::string raw;                  // every byte sent
  bool keep_alive = false;          // what the generator tells the session
  unsigned version = 0;             // of the status line, 10 or 11
  bhttp::status status{};
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;                 // what follows the header

  // The value of a header field ("" when absent).
  std::string header(bhttp::field name) const {
    // Field names are compared without regard to case, and the first match wins. An absent field
    // and an empty one look the same to the caller.
    for (const auto& [key, value] : fields)
      if (beast::iequals(key, bhttp::to_string(name))) return value;
    return {};
  }
  // Whether the client may send another request on the connection.
  bool persists() const {
    std::string connection = header(bhttp::field::connection);
    // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive". A 1.0
    // reply without a Connection field therefore gives false, a 1.1 reply true.
    return version == 11 ? !beast::iequals(connection, "close")
                         : beast::iequals(connection, "keep-alive");
  }
};

// The bytes a file reply sends: its head, then its range of the file.
std::string file_reply_bytes(const quenlix::http::file_reply& file) {
  std::string bytes = file.head();
  std::ifstream in(file.path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(file.offset()));
  // The buffer has the announced length, so a file shorter than the promised range fails the count
  // check below; the rest would stay NUL bytes.
  std::string body(file.length(), '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(body.size())) << file.path();
  return bytes + body;
}

// Writes the reply out the way a session does and takes apart what came
// out: status line, header lines, and a body of exactly Content-Length bytes
// (none after a HEAD, nor in a 304).
reply receive(quenlix::http::static_reply served, bool head_only) {
  reply out;
  if (auto* file = std::get_if<quenlix::http::file_reply>(&served)) {
    out.raw = file_reply_bytes(*file);
    // A HEAD reply has to come as a prepared message, since a file reply stands for sending file
    // content.
    EXPECT_FALSE(head_only) << "a file body for a HEAD";
  } else {
    auto& generator = std::get<bhttp::message_generator>(served);
    // The flag is read before the loop, while the generator still holds the complete message.
    out.keep_alive = generator.keep_alive();
    beast::error_code error;
    // prepare offers the next buffers and consume marks them as sent. Without the consume call the
    // same bytes would come again and the loop would not end. On an error the reply is returned as
    // far as it got.
    while (!generator.is_done()) {
      auto buffers = generator.prepare(error);
      EXPECT_FALSE(error) << error.message();
      if (error) return out;
      out.raw += beast::buffers_to_string(buffers);
      generator.consume(beast::buffer_bytes(buffers));
    }
  }
  std::size_t header_end = out.raw.find("\r\n\r\n");
  EXPECT_NE(header_end, std::string::npos) << out.raw;
  // EXPECT does not stop the function, so it has to leave by itself before the parsing relies on
  // the position.
  if (header_end == std::string::npos) return out;
  // The two extra characters keep the line end of the last field, so every line in the view ends
  // in CRLF and next_line can cut them all alike.
  std::string_view head{out.raw.data(), header_end + 2};
  auto next_line = [&head] {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  std::string_view status_line = next_line();
  EXPECT_TRUE(status_line.starts_with("HTTP/1.")) << status_line;
  out.version = status_line.starts_with("HTTP/1.1 ") ? 11 : 10;
  // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code is the three
  // digits from index 9.
  out.status = static_cast<bhttp::status>(std::stoi(std::string{status_line.substr(9, 3)}));
  while (!head.empty()) {
    std::string_view line = next_line();
    std::size_t colon = line.find(':');
    EXPECT_NE(colon, std::string_view::npos) << line;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.fields.emplace_back(line.substr(0, colon), value);
  }
  out.body = out.raw.substr(header_end + 4);
  // A file reply carries no flag of its own: the session goes by the request.
  if (std::holds_alternative<quenlix::http::file_reply>(served)) out.keep_alive = out.persists();
  if (head_only || out.status == bhttp::status::not_modified) {
    EXPECT_TRUE(out.body.empty()) << "a reply to HEAD, or a 304, with a body";
  } else {
    // The length is compared with what actually followed the header, so a short or an overlong
    // body fails in whichever test asked for it.
    EXPECT_EQ(out.header(bhttp::field::content_length), std::to_string(out.body.size()));
  }
  return out;
}

// A document root "web" with a secret file "x" and a directory "outside"
// next to it, where a path that climbs out of the root would land.
class StaticFiles : public ::testing::Test {
 protected:
  // root_ is built from scratch_, so scratch_ has to stay declared before it: members are
  // initialized in the order of their declaration. The root itself gets no "x", so a reply with
  // the secret can only come from outside it.
  StaticFiles() : root_(scratch_.path() / "web") {
    fs::create_directories(root_ / "sub");
    fs::create_directories(scratch_.path() / "outside");
    write_text(scratch_.path() / "x", kSecret);
    write_text(scratch_.path() / "outside" / "x", kSecret);
  }

  reply get(std::string_view target, unsigned version = 11, bool keep_alive = true) {
    return receive(serve_static(target, version, keep_alive, false, root_, policy_), false);
  }
  // The HEAD flag goes to both calls: the service must leave the body out, and receive must then
  // insist that none came.
  reply head(std::string_view target) {
    return receive(serve_static(target, 11, true, true, root_, policy_), true);
  }

  static inline const std::string kSecret = "TOP-SECRET";
  scratch_dir scratch_;
  fs::path root_;
  // Listings on (the setting), the upload staging directory "file" private.
  quenlix::http::static_policy policy_{.directory_listing = true, .private_dir = "file"};
};

// Without the setting no directory is listed, whatever way it is named;
// files are served by their exact path as before.
TEST_F(StaticFiles, DirectoriesAreNotListedWithoutTheSetting) {
  policy_.directory_listing = false;
  write_text(root_ / "sub" / "a.txt", "a");
  // The list holds the root, a plain name, a missing slash, a query, doubled slashes and an escape
  // ("%73" is 's'). Even "/sub", which is redirected when listings are on, gets 403 here.
  for (std::string_view target : {"/", "/sub/", "/sub", "/sub/?x=1", "//sub//", "/%73ub/"}) {
    const reply r = get(target);
    EXPECT_EQ(r.status, bhttp::status::forbidden) << target;
    EXPECT_EQ(r.body.find("a.txt"), std::string::npos) << target;
  }
  // The setting concerns directories only: a client that knows the exact name still gets the file.
  EXPECT_EQ(get("/sub/a.txt").body, "a");
  EXPECT_EQ(head("/sub/").status, bhttp::status::forbidden);
}

// The upload staging directory holds private keys between their upload and
// the certificate update: no spelling of it is served, listed or not.
TEST_F(StaticFiles, ThePrivateDirectoryIsNeverServed) {
  fs::create_directories(root_ / "file");
  write_text(root_ / "file" / "kelmo_key.pem", kSecret);
  fs::create_directories(root_ / "sub" / "file");
  write_text(root_ / "sub" / "file" / "ok.txt", "ok");
  // The directory stays private with listings on as well as off, so the rule must not hang on that
  // setting.
  for (const bool listing : {true, false}) {
    policy_.directory_listing = listing;
    for (std::string_view target :
         {"/file/kelmo_key.pem", "/file/", "/file", "//file/kelmo_key.pem", "/./file/kelmo_key.pem",
          "/%66ile/kelmo_key.pem", "/file/kelmo_key.pem?x=1", "/file/missing"}) {
      const reply r = get(target);
      // The status is 404 and not 403, the same for a file that exists and for "/file/missing", so
      // the reply does not tell whether something is there.
      EXPECT_EQ(r.status, bhttp::status::not_found) << target << " listing " << listing;
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
      EXPECT_EQ(r.body.find("kelmo_key"), std::string::npos) << target;
      EXPECT_EQ(head(target).status, bhttp::status::not_found) << target;
    }
    EXPECT_EQ(get("/sub/file/ok.txt").body, "ok");  // only the top-level one is private
  }
  policy_.directory_listing = true;
  const std::string root_listing = get("/").body;
  EXPECT_NE(root_listing.find("sub/"), std::string::npos) << root_listing;
  // The quotes are part of the search text, so only a link to exactly "/file/" counts.
  EXPECT_EQ(root_listing.find("\"/file/\""), std::string::npos) << root_listing;
}

struct served_file {
  std::string name;
  std::string content;
  std::string_view type;
};

TEST_F(StaticFiles, ServesFilesWithTypeLengthAndBody) {
  static constexpr char kBinary[] = "\x89PNG\r\n\x1a\n\0\xff\x00 tail";
  // The content has NUL bytes inside, so its length is given: the string takes all 16 bytes, where
  // a plain C string would end after 8. The -1 leaves out the terminator.
  const std::string binary{kBinary, sizeof kBinary - 1};
  const served_file files[] = {
      {"page.html", "<p>hello</p>\n", "text/html"},
      {"style.css", "body { color: red; }\n", "text/css"},
      {"app.js", "let a = 1;\n", "text/javascript"},
      {"logo.png", binary, "image/png"},
      {"apns_pushkit.pem.gz", std::string{"\x1f\x8b\x08\0\0", 5}, "application/gzip"},
      {"blob", "raw bytes", "application/octet-stream"},
  };
  for (const served_file& file : files) {
    write_text(root_ / "sub" / file.name, file.content);
    // The same files are the subject of the type check: ".pem.gz" goes by its last extension, and
    // a name without one gets the general binary type.
    reply r = get("/sub/" + file.name);
    SCOPED_TRACE(file.name);
    EXPECT_EQ(r.status, bhttp::status::ok);
    EXPECT_EQ(r.header(bhttp::field::content_type), file.type);
    EXPECT_EQ(r.header(bhttp::field::content_length), std::to_string(file.content.size()));
    EXPECT_EQ(r.body, file.content);
  }
}

TEST_F(StaticFiles, StreamsALargeFileUnchanged) {
  std::string content;
  // Counting numbers make the content differ from place to place, so a block that is lost,
  // repeated or moved changes the result.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + '\n';
  write_text(root_ / "big.txt", content);
  reply r = get("/big.txt");
  EXPECT_EQ(r.status, bhttp::status::ok);
  EXPECT_EQ(r.header(bhttp::field::content_length), std::to_string(content.size()));
  // EXPECT_TRUE on the comparison keeps a failure from printing both three-megabyte strings.
  EXPECT_TRUE(r.body == content);
}

TEST_F(StaticFiles, DecodesPercentEscapesInNames) {
  write_text(root_ / "a b+c.txt", "spaced");
  // A plus sign in a path is a literal plus and not a space, so "+" and "%2B" lead to the same
  // file.
  EXPECT_EQ(get("/a%20b+c.txt").body, "spaced");
  EXPECT_EQ(get("/a%20b%2Bc.txt").body, "spaced");
}

TEST_F(StaticFiles, DecodesOnlyOnce) {
  // The directory is literally called "%2e%2e". One decoding turns "%252e" into "%2e" and finds
  // it; a second one would turn the name into ".." and change what the path means.
  fs::create_directories(root_ / "%2e%2e");
  write_text(root_ / "%2e%2e" / "x", "literal name");
  reply r = get("/%252e%252e/x");
  EXPECT_EQ(r.status, bhttp::status::ok);
  EXPECT_EQ(r.body, "literal name");
}

TEST_F(StaticFiles, IgnoresTheQuery) {
  write_text(root_ / "style.css", "css");
  // The path ends at the first '?', so the ".." in the query must neither be refused nor followed.
  reply r = get("/style.css?v=3&next=/../x");
  EXPECT_EQ(r.status, bhttp::status::ok);
  EXPECT_EQ(r.body, "css");
  EXPECT_EQ(get("/sub/?x=1").status, bhttp::status::ok);
}

TEST_F(StaticFiles, AnswersMissingWithPlain404) {
  write_text(root_ / "sub" / "file.txt", "f");
  // Besides plain unknown names, the list treats a regular file as if it were a directory, with a
  // name after it and with only a slash.
  for (std::string_view target :
       {"/nothing.txt", "/sub/none/", "/sub/file.txt/more", "/sub/file.txt/", "/no?x"}) {
    SCOPED_TRACE(target);
    reply r = get(target);
    EXPECT_EQ(r.status, bhttp::status::not_found);
    EXPECT_EQ(r.header(bhttp::field::content_type), "text/plain");
    EXPECT_EQ(r.body, "404 Not Found\n");
  }
}

TEST_F(StaticFiles, ListsFilesAndSubdirectoriesSortedWithSizes) {
  // An index page has no special role: a request for the directory gets the listing, in which
  // index.html is an ordinary entry.
  write_text(root_ / "index.html", "<p>not served for the directory</p>");
  write_text(root_ / "b.txt", "abc");
  fs::create_directories(root_ / "a-dir");
  reply r = get("/");
  EXPECT_EQ(r.status, bhttp::status::ok);
  EXPECT_EQ(r.header(bhttp::field::content_type), "text/html; charset=utf-8");
  const std::string& page = r.body;
  EXPECT_NE(page.find("Index of /"), std::string::npos);
  // A directory has a slash in both link and name and "-" for its size; a file shows its length,
  // here 3 for "abc".
  auto dir_at = page.find("<a href=\"/a-dir/\">a-dir/</a></td><td>-</td>");
  auto file_at = page.find("<a href=\"/b.txt\">b.txt</a></td><td>3</td>");
  auto index_at = page.find("<a href=\"/index.html\">index.html</a>");
  auto sub_at = page.find("<a href=\"/sub/\">sub/</a>");
  ASSERT_NE(dir_at, std::string::npos) << page;
  ASSERT_NE(file_at, std::string::npos) << page;
  ASSERT_NE(index_at, std::string::npos) << page;
  ASSERT_NE(sub_at, std::string::npos) << page;
  // Files and directories are sorted together by name: a-dir, b.txt, index.html, sub. They are not
  // grouped by kind.
  EXPECT_LT(dir_at, file_at);
  EXPECT_LT(file_at, index_at);
  EXPECT_LT(index_at, sub_at);
  EXPECT_EQ(page.find("not served"), std::string::npos);
  EXPECT_EQ(page.find("Parent directory"), std::string::npos);  // nothing above the root
}

TEST_F(StaticFiles, ListingOfASubdirectoryLinksBelowItAndToItsParent) {
  fs::create_directories(root_ / "sub" / "deeper");
  write_text(root_ / "sub" / "deeper" / "inner.txt", "in");
  const std::string page = get("/sub/deeper/").body;
  EXPECT_NE(page.find("Index of /sub/deeper/"), std::string::npos) << page;
  // Links carry the full path from the root, so they do not depend on how the browser resolves
  // relative ones.
  EXPECT_NE(page.find("<a href=\"/sub/deeper/inner.txt\">inner.txt</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/sub/\">Parent directory</a>"), std::string::npos);
}

TEST_F(StaticFiles, ListingEscapesNamesAndEncodesLinks) {
  // The name needs both treatments: percent-encoding where it is part of a link and HTML escaping
  // where it is shown as text.
  write_text(root_ / "<b>&c \"q\".txt", "odd");
  fs::create_directories(root_ / "d&<x>");
  const std::string page = get("/").body;
  const std::string href = "/%3Cb%3E%26c%20%22q%22.txt";
  EXPECT_NE(page.find("<a href=\"" + href + "\">&lt;b&gt;&amp;c &quot;q&quot;.txt</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"/d%26%3Cx%3E/\">d&amp;&lt;x&gt;/</a>"), std::string::npos);
  // A raw tag from a file name would become part of the page, so neither name may appear
  // unescaped.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<x>"), std::string::npos);
  EXPECT_EQ(get(href).body, "odd");  // the link leads to the file
}

TEST_F(StaticFiles, ListingLeavesOutWhatCannotBeServed) {
  // A FIFO is neither a file nor a directory, and the link's target "gone" is not created, so
  // neither entry could be opened from the listing.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  write_text(root_ / "plain.txt", "p");
  const std::string page = get("/").body;
  EXPECT_NE(page.find("plain.txt"), std::string::npos);
  EXPECT_EQ(page.find("pipe"), std::string::npos);
  EXPECT_EQ(page.find("dangling"), std::string::npos);
}

TEST_F(StaticFiles, AnswersAFifoAsMissingWithoutWaiting) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here; if the service
  // opened it that way, the test would hang and not fail.
  EXPECT_EQ(get("/pipe").status, bhttp::status::not_found);
}

TEST_F(StaticFiles, RedirectsDirectoryWithoutSlash) {
  fs::create_directories(root_ / "a dir");
  struct redirect {
    std::string_view target;
    std::string_view location;
  };
  // The target in Location is the cleaned path: the query is dropped, the space is encoded again,
  // and a trailing "." counts as the directory itself.
  for (const redirect& c : {redirect{"/sub", "/sub/"}, redirect{"/sub?x=1", "/sub/"},
                            redirect{"/a%20dir", "/a%20dir/"}, redirect{"/sub/.", "/sub/"}}) {
    SCOPED_TRACE(c.target);
    reply r = get(c.target);
    EXPECT_EQ(r.status, bhttp::status::moved_permanently);
    EXPECT_EQ(r.header(bhttp::field::location), c.location);
  }
}

TEST_F(StaticFiles, FollowsLinksTheOperatorMade) {
  // The root's content is the operator's: a link placed in it is served.
  fs::create_directory_symlink(scratch_.path() / "outside", root_ / "linked");
  // The link points outside the root and is still followed, so the traversal rules are about the
  // request's path and not about where the file really lies.
  EXPECT_EQ(get("/linked/x").body, kSecret);
}

struct refused_path {
  std::string_view target;
  bhttp::status status;
};

// Every way of naming something above the root, encoded or not, and every
// malformed path: refused, and the secret next to the root never shows.
TEST_F(StaticFiles, RefusesTraversalAndMalformedPaths) {
  // This file exists, so the cases that name it are refused for the form of their path and not
  // because nothing is there.
  write_text(root_ / "sub" / "file.txt", "f");
  // A ".." component gives 403 once escapes are decoded and backslashes count as separators, even
  // in "/sub/../file.txt", which would stay inside the root. A 400 is for a path that cannot be
  // read: no literal leading slash ("%2F" does not count), a NUL, or a broken escape. In
  // "/%%32%65%2e/x" the first '%' is followed by "%3", which is not two hex digits. "/..?/x" loses
  // its query first and is then plain "/..".
  const refused_path cases[] = {
      {"/../x", bhttp::status::forbidden},
      {"/..", bhttp::status::forbidden},
      {"/a/../../x", bhttp::status::forbidden},
      {"/sub/../../x", bhttp::status::forbidden},
      {"/sub/../file.txt", bhttp::status::forbidden},
      {"//../x", bhttp::status::forbidden},
      {"/./../x", bhttp::status::forbidden},
      {"/%2e%2e/x", bhttp::status::forbidden},
      {"/%2E%2E/x", bhttp::status::forbidden},
      {"/.%2e/x", bhttp::status::forbidden},
      {"/%2E%2E%2Fx", bhttp::status::forbidden},
      {"/..%2fx", bhttp::status::forbidden},
      {"/..%2Foutside%2Fx", bhttp::status::forbidden},
      {"/sub%2F..%2F..%2Fx", bhttp::status::forbidden},
      {"/..?/x", bhttp::status::forbidden},
      {"\\..\\x", bhttp::status::forbidden},
      {"/..\\x", bhttp::status::forbidden},
      {"/sub\\..\\..\\x", bhttp::status::forbidden},
      {"/%5c..%5cx", bhttp::status::forbidden},
      {"/..%5Cx", bhttp::status::forbidden},
      {"../x", bhttp::status::bad_request},
      {"x", bhttp::status::bad_request},
      {"", bhttp::status::bad_request},
      {"%2F..%2Fx", bhttp::status::bad_request},
      {"%2Fsub%2Ffile.txt", bhttp::status::bad_request},
      {"/%00", bhttp::status::bad_request},
      {"/x%00.txt", bhttp::status::bad_request},
      {"/%zz", bhttp::status::bad_request},
      {"/%2", bhttp::status::bad_request},
      {"/%", bhttp::status::bad_request},
      {"/%%32%65%2e/x", bhttp::status::bad_request},
  };
  for (const refused_path& c : cases) {
    SCOPED_TRACE(c.target);
    // HEAD goes through the same refusals, so the method cannot be used to probe paths that GET
    // refuses.
    for (bool head_only : {false, true}) {
      reply r = receive(serve_static(c.target, 11, true, head_only, root_, policy_), head_only);
      EXPECT_EQ(r.status, c.status);
      // The search covers the raw reply, so the secret may not turn up in a header field either.
      EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
    }
  }
}

TEST_F(StaticFiles, NeverReadsAnAbsolutePath) {
  const std::string absolute = (scratch_.path() / "x").string();  // starts with '/'
  // Joining a std::filesystem path with an absolute one drops the left side, so a leading slash
  // that survives would replace the root. The three spellings leave such a slash by itself,
  // doubled and encoded. Looked up below the root they name nothing, hence 404 even though the
  // file exists.
  for (const std::string& target : {absolute, "/" + absolute, "/%2F" + absolute.substr(1)}) {
    SCOPED_TRACE(target);
    reply r = get(target);
    EXPECT_EQ(r.status, bhttp::status::not_found);
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
  }
}

TEST_F(StaticFiles, HeadSendsTheHeadersOnly) {
  write_text(root_ / "style.css", "body {}\n");
  // The targets bring out one reply of each kind: a file, a listing, a 404, a redirect and a
  // refusal.
  const std::string_view targets[] = {"/style.css", "/", "/nothing", "/sub", "/../x"};
  for (std::string_view target : targets) {
    SCOPED_TRACE(target);
    reply full = get(target);
    reply headers = head(target);
    EXPECT_EQ(headers.status, full.status);
    EXPECT_EQ(headers.header(bhttp::field::content_type),
              full.header(bhttp::field::content_type));
    // The length in a HEAD reply is that of the body GET would send, although no body follows.
    EXPECT_EQ(headers.header(bhttp::field::content_length),
              std::to_string(full.body.size()));
    EXPECT_EQ(headers.header(bhttp::field::location), full.header(bhttp::field::location));
    EXPECT_TRUE(headers.raw.ends_with("\r\n\r\n")) << headers.raw;
    EXPECT_TRUE(headers.body.empty());
  }
}

TEST_F(StaticFiles, KeepsTheRequestsVersionAndConnection) {
  write_text(root_ / "f.txt", "f");
  struct connection_case {
    unsigned version;
    bool keep_alive;
    std::string_view target;
  };
  // The cases mix both forms of reply: "/f.txt" is served as a file, the other two as error
  // messages, which carry a keep-alive flag of their own.
  for (const connection_case& c :
       {connection_case{10, false, "/f.txt"}, connection_case{10, true, "/f.txt"},
        connection_case{11, false, "/f.txt"}, connection_case{11, true, "/f.txt"},
        connection_case{10, true, "/missing"}, connection_case{11, false, "/../x"}}) {
    SCOPED_TRACE(std::to_string(c.version) + (c.keep_alive ? " keep-alive " : " close ") +
                 std::string{c.target});
    reply r = get(c.target, c.version, c.keep_alive);
    EXPECT_EQ(r.version, c.version);
    // Both values are checked because they are read by different sides: the client goes by the
    // header, the session by the flag. For a file reply receive derives the flag from the header.
    EXPECT_EQ(r.persists(), c.keep_alive);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
  }
}

// Ranges of a ten-byte file: what each Range field is answered with.
struct range_case {
  std::string_view range;
  bhttp::status status;
  std::string_view content_range;  // "" when the reply has none
  std::string_view body;
};

TEST_F(StaticFiles, AnswersASingleRangeAndIgnoresWhatItCannotUse) {
  write_text(root_ / "ten.txt", "0123456789");
  // Both ends of a range are inclusive, and the last one is cut to the file: "7-1000" becomes 7-9.
  // A suffix counts from the end, so "-3" starts at 10 - 3 = 7, and "-30" is cut to the whole file
  // but stays a 206. A number too large for an integer acts as a very large one: as the last byte
  // it is cut to 9, as the first it lies past the end. The unit ignores case and spaces around the
  // range are accepted.
  const range_case cases[] = {
      {"bytes=0-9", bhttp::status::partial_content, "bytes 0-9/10", "0123456789"},
      {"bytes=0-0", bhttp::status::partial_content, "bytes 0-0/10", "0"},
      {"bytes=3-5", bhttp::status::partial_content, "bytes 3-5/10", "345"},
      {"bytes=7-", bhttp::status::partial_content, "bytes 7-9/10", "789"},
      {"bytes=7-1000", bhttp::status::partial_content, "bytes 7-9/10", "789"},
      {"bytes=-3", bhttp::status::partial_content, "bytes 7-9/10", "789"},
      {"bytes=-30", bhttp::status::partial_content, "bytes 0-9/10", "0123456789"},
      {"Bytes= 2-3 ", bhttp::status::partial_content, "bytes 2-3/10", "23"},
      {"bytes=9-99999999999999999999999", bhttp::status::partial_content, "bytes 9-9/10", "9"},
      // Past the end: nothing of the file can be sent.
      {"bytes=10-", bhttp::status::range_not_satisfiable, "bytes */10",
       "416 Range Not Satisfiable\n"},
      {"bytes=99999999999999999999999-", bhttp::status::range_not_satisfiable, "bytes */10",
       "416 Range Not Satisfiable\n"},
      {"bytes=-0", bhttp::status::range_not_satisfiable, "bytes */10",
       "416 Range Not Satisfiable\n"},
      // Malformed, another unit, or several ranges: the whole file.
      {"bytes=5-2", bhttp::status::ok, "", "0123456789"},
      {"bytes=a-", bhttp::status::ok, "", "0123456789"},
      {"bytes=-", bhttp::status::ok, "", "0123456789"},
      {"bytes=1", bhttp::status::ok, "", "0123456789"},
      {"bytes=+1-2", bhttp::status::ok, "", "0123456789"},
      {"items=0-1", bhttp::status::ok, "", "0123456789"},
      {"bytes=0-1,4-5", bhttp::status::ok, "", "0123456789"},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.range);
    reply r = receive(serve_static("/ten.txt", 11, true, false, root_, policy_, {.range = c.range}),
                      false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(bhttp::field::content_range), c.content_range);
    EXPECT_EQ(r.body, c.body);
    // HEAD is answered as GET would be, with the range's status and fields. Its length is that of
    // the part, for example 3 for "bytes=3-5", and not the file's 10.
    reply h =
        receive(serve_static("/ten.txt", 11, true, true, root_, policy_, {.range = c.range}), true);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.header(bhttp::field::content_range), c.content_range);
    EXPECT_EQ(h.header(bhttp::field::content_length), std::to_string(c.body.size()));
  }
}

TEST_F(StaticFiles, AnEmptyFileHasNoRangeToSend) {
  write_text(root_ / "empty", "");
  reply whole = get("/empty");
  EXPECT_EQ(whole.status, bhttp::status::ok);
  EXPECT_EQ(whole.header(bhttp::field::content_length), "0");
  // Byte 0 already lies past the end of an empty file, and a suffix has no last byte to send, so
  // both forms are refused while a plain request succeeds.
  for (std::string_view range : {"bytes=0-", "bytes=-1"}) {
    reply r =
        receive(serve_static("/empty", 11, true, false, root_, policy_, {.range = range}), false);
    EXPECT_EQ(r.status, bhttp::status::range_not_satisfiable) << range;
    EXPECT_EQ(r.header(bhttp::field::content_range), "bytes */0") << range;
  }
}

// Each file reply names its version; a request naming the same one is
// answered 304 without a body, any other gets the file.
TEST_F(StaticFiles, AnswersUnchangedFilesWith304) {
  write_text(root_ / "f.txt", "version one");
  const reply first = get("/f.txt");
  const std::string tag = first.header(bhttp::field::etag);
  const std::string modified = first.header(bhttp::field::last_modified);
  // More than two characters means there is something between the quotes. The cases below build on
  // this tag, so a malformed one ends the test.
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  EXPECT_EQ(first.header(bhttp::field::accept_ranges), "bytes");

  struct condition_case {
    std::string name;
    quenlix::http::file_preconditions ask;
    bhttp::status status;
  };
  const std::string weak = "W/" + tag;
  // The matching tag stands second, so the whole list has to be searched and not just its first
  // entry.
  const std::string listed = "\"other\", " + tag;
  const std::string day_before = "Mon, 01 Jan 2001 00:00:00 GMT";
  // A date later than the present is not taken as a condition: although the file has not changed
  // since then, the whole file is sent.
  const std::string far_future = "Fri, 01 Jan 2100 00:00:00 GMT";
  const std::string rfc850 = [&] {
    // The same date in the obsolete RFC 850 form.
    struct tm utc {};
    // The parse also fills in the weekday, which the full day name needs when the same date is
    // written out below. Only the spelling changes, so the two dates must be treated alike.
    strptime(modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    char text[64];
    strftime(text, sizeof text, "%A, %d-%b-%y %H:%M:%S GMT", &utc);
    return std::string(text);
  }();
  const condition_case cases[] = {
      {"its tag", {.if_none_match = tag}, bhttp::status::not_modified},
      {"its tag, weak", {.if_none_match = weak}, bhttp::status::not_modified},
      {"its tag in a list", {.if_none_match = listed}, bhttp::status::not_modified},
      {"any tag", {.if_none_match = "*"}, bhttp::status::not_modified},
      {"another tag", {.if_none_match = "\"other\""}, bhttp::status::ok},
      {"its date", {.if_modified_since = modified}, bhttp::status::not_modified},
      {"its date, RFC 850", {.if_modified_since = rfc850}, bhttp::status::not_modified},
      {"an older date", {.if_modified_since = day_before}, bhttp::status::ok},
      {"a date to come", {.if_modified_since = far_future}, bhttp::status::ok},
      {"no date", {.if_modified_since = "yesterday"}, bhttp::status::ok},
      // A tag that does not match wins over a date that would.
      {"another tag, its date", {.if_none_match = "\"other\"", .if_modified_since = modified},
       bhttp::status::ok},
  };
  // The conditions hold for HEAD as well, and the tag is sent with every outcome, so a client that
  // got a 304 still learns which version it has.
  for (const condition_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool head_only : {false, true}) {
      reply r =
          receive(serve_static("/f.txt", 11, true, head_only, root_, policy_, c.ask), head_only);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header(bhttp::field::etag), tag);
      if (c.status == bhttp::status::not_modified) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header(bhttp::field::last_modified), modified);
      } else if (!head_only) {
        EXPECT_EQ(r.body, "version one");
      }
    }
  }

  // The second text also differs in length, so the two versions are told apart by more than the
  // time of writing, which may be nearly the same.
  write_text(root_ / "f.txt", "version two, longer");
  reply changed = receive(
      serve_static("/f.txt", 11, true, false, root_, policy_, {.if_none_match = tag}), false);
  EXPECT_EQ(changed.status, bhttp::status::ok);
  EXPECT_NE(changed.header(bhttp::field::etag), tag);
}

// A Range with If-Range applies only to the version the client names.
TEST_F(StaticFiles, AppliesARangeOnlyToTheVersionIfRangeNames) {
  write_text(root_ / "f.txt", "0123456789");
  const reply first = get("/f.txt");
  const std::string tag = first.header(bhttp::field::etag);
  const std::string modified = first.header(bhttp::field::last_modified);
  struct if_range_case {
    // The struct owns its text because one case is put together on the spot from "W/" and the tag.
    std::string if_range;
    bhttp::status status;
  };
  // The condition must name the current version exactly: its strong tag or its own date. A weak
  // tag does not count here, though it does for If-None-Match, and an older date does not match
  // either. In those cases the range is dropped and the whole file is sent with 200, so a client
  // never joins parts of two versions.
  const if_range_case cases[] = {
      {tag, bhttp::status::partial_content},
      {modified, bhttp::status::partial_content},
      {"\"other\"", bhttp::status::ok},
      {"W/" + tag, bhttp::status::ok},
      {"Mon, 01 Jan 2001 00:00:00 GMT", bhttp::status::ok},
  };
  for (const if_range_case& c : cases) {
    SCOPED_TRACE(c.if_range);
    reply r = receive(serve_static("/f.txt", 11, true, false, root_, policy_,
                                   {.range = "bytes=2-3", .if_range = c.if_range}),
                      false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == bhttp::status::ok ? "0123456789" : "23");
  }
}

// Listings and redirects are no files: no validators, no ranges.
TEST_F(StaticFiles, ListingsIgnoreRangesAndConditions) {
  write_text(root_ / "sub" / "a.txt", "a");
  const reply plain = get("/sub/");
  // For a file, "*" alone would lead to a 304 and the range to a partial reply, so either of them
  // taking effect would be visible.
  const quenlix::http::file_preconditions ask{.if_none_match = "*", .range = "bytes=0-3"};
  reply r = receive(serve_static("/sub/", 11, true, false, root_, policy_, ask), false);
  EXPECT_EQ(r.status, bhttp::status::ok);
  // The replies are compared byte for byte, header included, so the extra fields may not change
  // anything. This also needs a listing without parts that vary from call to call.
  EXPECT_EQ(r.raw, plain.raw);
  EXPECT_EQ(r.header(bhttp::field::etag), "");
  EXPECT_EQ(r.header(bhttp::field::accept_ranges), "");
}

TEST(ContentType, FollowsTheExtension) {
  struct type_case {
    std::string_view name;
    std::string_view type;
  };
  // The last extension decides, without regard to case: "jquery.min.js" is a script and
  // "PAGE.HTML" a page. An unknown extension falls back to the general binary type, as do a name
  // that is only a leading dot and a word, a dot at the very end, and a dot that belongs to a
  // directory, as in "dir.d/README".
  const type_case cases[] = {
      {"index.html", "text/html"},
      {"old.htm", "text/html"},
      {"PAGE.HTML", "text/html"},
      {"style.css", "text/css"},
      {"jquery.min.js", "text/javascript"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain"},
      {"a_icon.png", "image/png"},
      {"online.gif", "image/gif"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"drawing.svg", "image/svg+xml"},
      {"apns_pushkit.pem.gz", "application/gzip"},
      {"/web/pem/Tirsa_Kelmo/kelmo_key.pem.gz", "application/gzip"},
      {"backup.zip", "application/zip"},
      {"kelmo_key.pem", "application/x-pem-file"},
      {"firmware.apk", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const type_case& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

}  // namespace
