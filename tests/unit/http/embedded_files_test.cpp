/*
 * Checks the web console files built into the daemon and the lookup that finds them. The first
 * tests compare the stored responses with a table of expected names, status lines and types, and
 * with the source files on disk. Later ones search the bodies for links, scripts, image signatures
 * and markup that must or must not be there. They pick an entry with `find` and strip its HTTP
 * header with `body_of`, so they rely on the header ending at the first empty line. The FsOpen
 * tests call fs_open directly and check its result codes and the record it fills.
 */
#include "http/embedded_files.h"

#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

using quenlix::http::embedded_file;
using quenlix::http::embedded_files;
using quenlix::test::read_text;

// The console files the daemon carries, in table order, and where each comes from.
struct console_file {
  std::string_view name;
  // Part of the stored bytes: the 404 page brings its own status, although fs_open finds it like
  // any other entry and returns 0.
  std::string_view status_line;
  std::string_view content_type;
  // Path on disk. The build's directory macros are joined to the rest at compile time, so they
  // must expand to string literals.
  std::string_view source;
};

// The order counts, because the names are compared as a sequence. A file added to the console
// needs its row at the same position here.
constexpr console_file kConsoleFiles[] = {
    {"/webdir/uidmanager.html", "HTTP/1.0 200 OK", "text/html", QUENLIX_WEBDIR "/uidmanager.html"},
    {"/webdir/restore.html", "HTTP/1.0 200 OK", "text/html", QUENLIX_WEBDIR "/restore.html"},
    {"/webdir/openbox.html", "HTTP/1.0 200 OK", "text/html", QUENLIX_WEBDIR "/openbox.html"},
    {"/webdir/index.html", "HTTP/1.0 200 OK", "text/html", QUENLIX_WEBDIR "/index.html"},
    {"/webdir/404.html", "HTTP/1.0 404 File not found", "text/html", QUENLIX_WEBDIR "/404.html"},
    {"/webdir/js/jquery.min.js", "HTTP/1.0 200 OK", "application/x-javascript",
     QUENLIX_NODE_MODULES "/jquery/jquery.min.js"},
    {"/webdir/img/online.gif", "HTTP/1.0 200 OK", "image/gif", QUENLIX_WEBDIR "/img/online.gif"},
    {"/webdir/img/ok.jpg", "HTTP/1.0 200 OK", "image/jpeg", QUENLIX_WEBDIR "/img/ok.jpg"},
    {"/webdir/img/offline.gif", "HTTP/1.0 200 OK", "image/gif", QUENLIX_WEBDIR "/img/offline.gif"},
    {"/webdir/img/notok.jpg", "HTTP/1.0 200 OK", "image/jpeg", QUENLIX_WEBDIR "/img/notok.jpg"},
    {"/webdir/img/i_icon.png", "HTTP/1.0 200 OK", "image/png", QUENLIX_WEBDIR "/img/i_icon.png"},
    {"/webdir/img/favicon.png", "HTTP/1.0 200 OK", "image/png", QUENLIX_WEBDIR "/img/favicon.png"},
    {"/webdir/img/a_icon.png", "HTTP/1.0 200 OK", "image/png", QUENLIX_WEBDIR "/img/a_icon.png"},
    {"/webdir/css/style.css", "HTTP/1.0 200 OK", "text/css", QUENLIX_WEBDIR "/css/style.css"},
    {"/webdir/css/siimple.min.css", "HTTP/1.0 200 OK", "text/css",
     QUENLIX_NODE_MODULES "/siimple/dist/siimple.min.css"},
    // The link and dialogs every page shares.
    {"/webdir/js/console.js", "HTTP/1.0 200 OK", "application/x-javascript",
     QUENLIX_WEBDIR "/js/console.js"},
};

// Matches the whole name, case included. The result points into the table and is null when no
// entry has the name, so callers test it before use.
const embedded_file* find(std::string_view name) {
  for (const embedded_file& entry : embedded_files())
    if (entry.name == name) return &entry;
  return nullptr;
}

// The body of a stored response: what follows the first empty line.
std::string_view body_of(std::string_view bytes) {
  // Only the first empty line counts, so a binary body that holds the same four bytes is not cut.
  // Without an empty line the result is an empty view.
  std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 4);
}

// A style sheet's text without the imports from the internet, which the
// build leaves out of the embedded copy.
std::string without_web_imports(std::string text) {
  for (;;) {
    // The search starts afresh after each removal and ends because the text shrinks every time. An
    // import between a{} and b{} leaves a{}b{}; one without a semicolon takes the rest of the text
    // with it. Imports of local files do not match, since http must follow the bracket.
    const std::size_t at = text.find("@import url(http");
    if (at == std::string::npos) return text;
    const std::size_t end = text.find(';', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
}

// How many links a page has.
std::size_t links_in(std::string_view body) {
  std::size_t count = 0;
  // The space after the letter keeps tags such as <article> from being counted as links.
  for (std::size_t at = body.find("<a "); at != std::string_view::npos;
       at = body.find("<a ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(EmbeddedFiles, HoldsTheConsoleFilesInTableOrder) {
  std::vector<std::string_view> names;
  for (const embedded_file& entry : embedded_files()) names.push_back(entry.name);
  std::vector<std::string_view> expected;
  for (const console_file& file : kConsoleFiles) expected.push_back(file.name);
  // Comparing whole vectors also catches an entry that is missing, surplus or listed twice.
  EXPECT_EQ(names, expected);
}

TEST(EmbeddedFiles, EveryEntryIsAComplete10ResponseOfItsFile) {
  for (const console_file& file : kConsoleFiles) {
    SCOPED_TRACE(file.name);
    const embedded_file* entry = find(file.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->flags, 1);
    std::string_view bytes = entry->bytes;

    const std::string status = std::string{file.status_line} + "\r\n";
    // The header is peeled off from the front, line by line. Each check is an ASSERT because the
    // next one is meaningful only if the bytes before it were removed exactly.
    ASSERT_TRUE(bytes.starts_with(status)) << bytes.substr(0, 80);
    bytes.remove_prefix(status.size());

    ASSERT_TRUE(bytes.starts_with("Server: ")) << bytes.substr(0, 80);
    std::size_t server_end = bytes.find("\r\n");
    ASSERT_NE(server_end, std::string_view::npos);
    // The position is counted from the start of the "Server: " line, so anything above 8 means
    // that a name follows the prefix.
    EXPECT_GT(server_end, std::strlen("Server: "));  // names some software
    bytes.remove_prefix(server_end + 2);

    // The empty line is part of the expected text, which makes Content-type the last header: the
    // stored response carries no Content-Length.
    const std::string type = "Content-type: " + std::string{file.content_type} + "\r\n\r\n";
    ASSERT_TRUE(bytes.starts_with(type)) << bytes.substr(0, 80);
    bytes.remove_prefix(type.size());

    const std::string source = without_web_imports(read_text(std::filesystem::path{file.source}));
    // An empty source would match an empty body, so that case is ruled out first.
    ASSERT_FALSE(source.empty()) << file.source;
    // Wrapped in EXPECT_TRUE, so a mismatch prints the path and not two whole bodies, some of them
    // binary.
    EXPECT_TRUE(bytes == source) << "body differs from " << file.source;
  }
}

// The console works on a network of its own: no embedded file names anything
// on the internet to load (siimple's sheet imports a web font, which is left
// out; the rest of the sheet is as published).
TEST(EmbeddedFiles, NothingLoadsFromTheInternet) {
  for (const embedded_file& entry : embedded_files()) {
    SCOPED_TRACE(entry.name);
    const std::string_view body = body_of(entry.bytes);
    // This forbids imports of local files too, not just those from the internet.
    EXPECT_EQ(body.find("@import"), std::string_view::npos);
    EXPECT_EQ(body.find("fonts.googleapis.com"), std::string_view::npos);
  }
  const std::string published =
      read_text(std::filesystem::path{QUENLIX_NODE_MODULES "/siimple/dist/siimple.min.css"});
  const std::string_view import =
      "@import url(https://fonts.googleapis.com/css?family=Open+Sans:400,300);";
  // Makes sure there was something to leave out; otherwise the size comparison below would say
  // nothing about the import.
  ASSERT_NE(published.find(import), std::string::npos) << "siimple 1.3.7 imports its font";
  const embedded_file* siimple = find("/webdir/css/siimple.min.css");
  ASSERT_NE(siimple, nullptr);
  // The difference must be exactly the import with its semicolon, so nothing else was dropped from
  // the sheet.
  EXPECT_EQ(body_of(siimple->bytes).size(), published.size() - import.size());
}

TEST(EmbeddedFiles, CarriesTheRightLibraries) {
  const embedded_file* jquery = find("/webdir/js/jquery.min.js");
  const embedded_file* siimple = find("/webdir/css/siimple.min.css");
  ASSERT_NE(jquery, nullptr);
  ASSERT_NE(siimple, nullptr);
  // The banner has to be the first thing in the body, so nothing may be put in front of the
  // library.
  EXPECT_TRUE(body_of(jquery->bytes).starts_with("/*! jQuery v1.9.1 |"));
  EXPECT_NE(body_of(siimple->bytes).find("@version v1.3.7"), std::string_view::npos);
  // The minified sheet: rules run together instead of one declaration a line.
  EXPECT_NE(body_of(siimple->bytes).find("ol,ol li,p,ul,ul li{"), std::string_view::npos);
}

TEST(EmbeddedFiles, ImagesAreOfTheirType) {
  struct image {
    std::string_view name;
    std::string_view magic;
  };
  // None of these signatures holds a zero byte, so a view made from the plain literal has the full
  // length.
  const image images[] = {
      {"/webdir/img/online.gif", "GIF89a"},       {"/webdir/img/offline.gif", "GIF89a"},
      {"/webdir/img/ok.jpg", "\xFF\xD8\xFF"},     {"/webdir/img/notok.jpg", "\xFF\xD8\xFF"},
      {"/webdir/img/i_icon.png", "\x89PNG\r\n\x1a\n"},
      {"/webdir/img/favicon.png", "\x89PNG\r\n\x1a\n"},
      {"/webdir/img/a_icon.png", "\x89PNG\r\n\x1a\n"},
  };
  for (const image& img : images) {
    SCOPED_TRACE(img.name);
    const embedded_file* entry = find(img.name);
    ASSERT_NE(entry, nullptr);
    std::string_view body = body_of(entry->bytes);
    EXPECT_TRUE(body.starts_with(img.magic));
    // The size fields follow the six-byte signature, hence offset 6. 0x1e is 30, and the expected
    // view is given its length of 4 because its zero bytes would otherwise end it early.
    if (img.magic == "GIF89a") {
      // The link indicators are drawn 30 x 30: width and height, little-endian.
      EXPECT_EQ(body.substr(6, 4), std::string_view("\x1e\x00\x1e\x00", 4));
    }
  }
}

TEST(EmbeddedFiles, NotFoundPageHasTheConsoleFrame) {
  const embedded_file* page = find("/webdir/404.html");
  ASSERT_NE(page, nullptr);
  std::string_view body = body_of(page->bytes);
  for (std::string_view part : {
           "<title>Quenlix Config</title>",
           "<link rel=\"stylesheet\" href=\"/webdir/css/siimple.min.css\">",
           "<link rel=\"stylesheet\" href=\"/webdir/css/style.css\">",
           "<link rel=\"icon\" type=\"image/png\" href=\"/webdir/img/favicon.png\">",
           "<a href=\"/\">System</a>",
           "src=\"/webdir/img/online.gif\"",
           "<div class=\"grid main\">",
           "<h1>404 - Page not found</h1>",
           ">Sorry, the page you are requesting was not found on this server.<",
       }) {
    EXPECT_NE(body.find(part), std::string_view::npos) << part;
  }
  // Without a script the page opens no WebSocket, so its picture stays as the markup has it:
  // online.gif here, offline.gif in the working pages. The link comparison below would also hold
  // for a page with no link, but the "System" link was looked for above.
  EXPECT_EQ(body.find("<script"), std::string_view::npos);
  // One link only in the navigation: "System".
  EXPECT_EQ(body.find("<a "), body.rfind("<a "));
}

// The four working pages: the frame every console page shares, their own
// navigation with the current page marked, the scripts they load and the
// WebSocket route they open.
struct working_page {
  std::string_view name;
  // Includes the single quotes of the script's string, so a longer route that merely begins the
  // same does not match.
  std::string_view route;
  // Checked both ways: a page marked false must not load the script.
  bool loads_jquery;
  std::vector<std::string_view> navigation;  // the bar's links, in order
};

// A page's bar marks its own link as active. restore.html is linked only from its own bar, where
// it takes the place of OpenBox.
const working_page kWorkingPages[] = {
    {"/webdir/index.html", "'/fileupload'", true,
     {"<a class=\"active\" href=\"/webdir/index.html\">Upload</a>",
      "<a href=\"/webdir/uidmanager.html\">UID Manager</a>",
      "<a href=\"/webdir/openbox.html\">OpenBox</a>"}},
    {"/webdir/uidmanager.html", "'/getuidlist'", true,
     {"<a href=\"/webdir/index.html\">Upload</a>",
      "<a class=\"active\" href=\"/webdir/uidmanager.html\">UID Manager</a>",
      "<a href=\"/webdir/openbox.html\">OpenBox</a>"}},
    {"/webdir/restore.html", "'/getdbrestore'", true,
     {"<a href=\"/webdir/index.html\">Upload</a>",
      "<a href=\"/webdir/uidmanager.html\">UID Manager</a>",
      "<a class=\"active\" href=\"/webdir/restore.html\">DB Restore</a>"}},
    {"/webdir/openbox.html", "'/openbox'", false,
     {"<a href=\"/webdir/index.html\">Upload</a>",
      "<a href=\"/webdir/uidmanager.html\">UID Manager</a>",
      "<a class=\"active\" href=\"/webdir/openbox.html\">OpenBox</a>"}},
};

TEST(EmbeddedFiles, WorkingPagesHaveTheConsoleFrameTheirNavigationAndRoute) {
  for (const working_page& page : kWorkingPages) {
    SCOPED_TRACE(page.name);
    const embedded_file* entry = find(page.name);
    ASSERT_NE(entry, nullptr);
    const std::string_view body = body_of(entry->bytes);
    for (std::string_view part : {
             "<title>Quenlix Config</title>",
             "<link rel=\"stylesheet\" href=\"/webdir/css/siimple.min.css\">",
             "<link rel=\"stylesheet\" href=\"/webdir/css/style.css\">",
             "<link rel=\"icon\" type=\"image/png\" href=\"/webdir/img/favicon.png\">",
             "<ul class=\"topnav\">",
             "src=\"/webdir/img/offline.gif\" width=\"30\" height=\"30\"",
             "<div class=\"grid main\">",
             ">Result:",
         }) {
      EXPECT_NE(body.find(part), std::string_view::npos) << part;
    }
    // The link to the daemon is the page's own or the shared console link's.
    const bool shared_link =
        body.find("<script src=\"/webdir/js/console.js\"></script>") != std::string_view::npos;
    // A page that loads console.js has its connection code there, so that is where the link is
    // looked for; otherwise the page itself must hold it.
    const embedded_file* link_file = shared_link ? find("/webdir/js/console.js") : entry;
    ASSERT_NE(link_file, nullptr);
    const std::string_view link_code = body_of(link_file->bytes);
    // Both forms send a heartbeat every 5000 ms. The shared script names the interval, while a
    // page's own link has the number inside the timer call.
    static constexpr std::string_view kSharedLink[] = {
        "new WebSocket('ws://' + window.location.host + ", "kHeartbeatMs = 5000;",
        "{action: 'heartbeat', data: {}}"};
    static constexpr std::string_view kOwnLink[] = {
        "new WebSocket('ws://' + window.location.host + ",
        "{action: 'heartbeat', data: {}}); }, 5000);"};
    // The two arrays differ in length, so both are turned into spans to give the conditional one
    // type.
    for (std::string_view part : shared_link ? std::span<const std::string_view>(kSharedLink)
                                             : std::span<const std::string_view>(kOwnLink)) {
      EXPECT_NE(link_code.find(part), std::string_view::npos) << part;
    }
    // The route is looked for in the page even when the link is shared, as the shared script
    // serves pages with different routes.
    EXPECT_NE(body.find(page.route), std::string_view::npos) << page.route;
    EXPECT_EQ(body.find("<script src=\"/webdir/js/jquery.min.js\"></script>") !=
                  std::string_view::npos,
              page.loads_jquery);
    std::size_t at = 0;
    for (std::string_view link : page.navigation) {
      const std::size_t found = body.find(link, at);
      EXPECT_NE(found, std::string_view::npos) << link;
      // The next search begins behind the link just found, which enforces the order. After a
      // missing link the position stays, so the remaining links are still checked properly.
      if (found != std::string_view::npos) at = found + link.size();
    }
    // Counts the links of the whole page, so one outside the navigation bar fails here as well.
    EXPECT_EQ(links_in(body), page.navigation.size());
  }
}

// What a device or the daemon sends is put into a page as text: no page
// has a way of turning a text into markup.
TEST(EmbeddedFiles, NoPageTurnsReceivedTextIntoMarkup) {
  for (const embedded_file& entry : embedded_files()) {
    // jquery.min.js is passed over because jQuery itself uses innerHTML; the ban is on the
    // console's own code.
    if (!entry.name.ends_with(".html") && entry.name != "/webdir/js/console.js") continue;
    SCOPED_TRACE(entry.name);
    const std::string_view body = body_of(entry.bytes);
    for (std::string_view sink :
         {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", ".html(", "eval("}) {
      EXPECT_EQ(body.find(sink), std::string_view::npos) << sink;
    }
  }
}

// The values of `untouched` differ from what a successful fs_open writes, so a partial write on
// failure can be told apart.
class FsOpen : public ::testing::Test {
 protected:
  // A record fs_open must leave alone when it finds nothing.
  fs_file untouched() const { return {"sentinel", 7, 3, "ext", 9}; }
};

TEST_F(FsOpen, FindsAnEntryAndFillsTheRecord) {
  for (const embedded_file& entry : embedded_files()) {
    SCOPED_TRACE(entry.name);
    fs_file file{};
    // fs_open takes a C string, and a string_view need not end in a zero byte, so the name is
    // copied into a string that lives until the call returns.
    ASSERT_EQ(fs_open(&file, std::string{entry.name}.c_str()), 0);
    // Pointers are compared, not contents: the record refers to the embedded bytes and no copy is
    // made.
    EXPECT_EQ(file.data, entry.bytes.data());
    EXPECT_EQ(file.len, entry.bytes.size());
    // The index starts at the end, so the whole file counts as read already and fs_bytes_left
    // gives 0. A caller takes the content from data and len.
    EXPECT_EQ(file.index, file.len);
    EXPECT_EQ(file.pextension, nullptr);
    EXPECT_EQ(file.flags, 1);
    EXPECT_EQ(fs_bytes_left(&file), 0u);
    fs_close(&file);
  }
}

TEST_F(FsOpen, ComparesNamesExactly) {
  const std::string long_name = "/webdir/404.html" + std::string(200, 'x');
  // fs_open does not fold case, strip a query, decode percent signs or merge slashes, so its
  // callers must pass the final name. The 216-character name begins with a real entry and would
  // expose a comparison that stops at the entry's length.
  const std::string_view missing[] = {
      "/webdir/404.HTML", "/WEBDIR/404.html", "/webdir/404.htm", "/webdir/404.html/",
      "/webdir/404.html?x=1", "webdir/404.html", "//webdir/404.html", "/webdir//404.html",
      "/webdir/%34%30%34.html", "/404.html", "/webdir/", "", long_name,
  };
  for (std::string_view name : missing) {
    SCOPED_TRACE(name);
    fs_file file = untouched();
    // -6 reports a name that was not found, as opposed to -14 for a null argument.
    EXPECT_EQ(fs_open(&file, std::string{name}.c_str()), -6);
    EXPECT_STREQ(file.data, "sentinel");
    EXPECT_EQ(file.len, 7u);
  }
}

TEST_F(FsOpen, LooksTheRootUpAsTheStartPage) {
  fs_file root{};
  fs_file start{};
  int root_result = fs_open(&root, "/");
  int start_result = fs_open(&start, "/webdir/index.html");
  EXPECT_EQ(root_result, start_result);
  // The expected result follows the table, so "/" must fail just like the start page if that page
  // is not embedded.
  EXPECT_EQ(root_result, find("/webdir/index.html") ? 0 : -6);
  if (root_result == 0) {
    EXPECT_EQ(root.data, start.data);
  }
}

TEST_F(FsOpen, RefusesAMissingRecordOrName) {
  fs_file file = untouched();
  EXPECT_EQ(fs_open(&file, nullptr), -14);
  // The name exists, so the null record alone has to cause the refusal, before anything is written
  // through it.
  EXPECT_EQ(fs_open(nullptr, "/webdir/404.html"), -14);
  EXPECT_EQ(fs_open(nullptr, nullptr), -14);
  EXPECT_STREQ(file.data, "sentinel");
}

}  // namespace
