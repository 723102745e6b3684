// The HTTP front end of the real daemon: routing, the REST envelope, static
// files, certificate downloads and uploads.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "http_client.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// Compared with reply->raw, so the match is on the whole reply: a reordered or additional header
// would fail the tests that use it.
constexpr std::string_view kFailedRestful =
    "HTTP/1.1 500 Failed Restful command\r\nContent-Length: 0\r\n\r\n";
// The tests expect this same reply for a refused file name and for a missing upload directory; the
// daemon's log line tells the two apart.
constexpr std::string_view kUploadFailed =
    "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";

// With keep_alive the Connection header is left out, which in HTTP/1.1 means the connection stays
// open. A test that passes true and then sees closed_by_peer() has therefore shown that the daemon
// closed it of its own accord.
std::string get_request(std::string_view target, bool keep_alive = false) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// A multipart POST of one file field to `path`.
std::string upload_request(std::string_view path, std::string_view file_name,
                           std::string_view content) {
  // Must not occur in the content, or the part would end early. The header carries it as it
  // stands, while the delimiters in the body put two more dashes in front.
  const std::string boundary = "----quenlixBoundary7MA4YWxkTrZu0gW";
  // The CRLF before the closing delimiter belongs to the delimiter and not to the file, so an
  // empty `content` is stored as 0 bytes.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     std::string(file_name) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) +
                     "\r\n--" + boundary + "--\r\n";
  // Content-Length counts the whole multipart body, delimiters and part headers included, and not
  // just the file's bytes.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The daemon is not started in SetUp, because the settings differ from test to test: each test
// calls start() itself, and harness() and web() may be used only after that.
class Http : public testing::Test {
 protected:
  // ASSERT_TRUE in a helper leaves just the helper; the test body runs on after a failed start.
  // The assignment builds the new harness before it destroys the old one, so a test that starts
  // twice resets harness_ in between.
  void start(harness_options options = {}) {
    harness_ = std::make_unique<daemon_harness>(std::move(options));
    ASSERT_TRUE(harness_->start());
  }
  daemon_harness& harness() { return *harness_; }
  fs::path web() { return harness_->workdir() / "web"; }

  std::unique_ptr<daemon_harness> harness_;
};

TEST_F(Http, EmbeddedFileIsSentAsStoredAndTheConnectionCloses) {
  start();
  http_connection connection;
  // Sent as keep-alive, so the close checked below is the daemon's decision and not the client's
  // wish.
  connection.send(get_request("/webdir/404.html", true));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  // This status line differs in version and wording from the static file server's "HTTP/1.1 404
  // Not Found" in the next test, which shows that the embedded page was sent and not the server's
  // own error.
  EXPECT_EQ(reply->status_line, "HTTP/1.0 404 File not found");
  EXPECT_EQ(reply->header("Content-type"), "text/html");
  EXPECT_NE(reply->body.find("404 - Page not found"), std::string::npos);
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(Http, PathsOutsideTheEmbeddedTableGoToTheStaticFiles) {
  start();
  // Written after the daemon is up: static files are looked up when they are requested, not at
  // startup.
  write_text(web() / "index.html", "<p>operator's own index</p>");
  fs::create_directories(web() / "api");
  write_text(web() / "api" / "v1", "a file named v1");

  auto own_index = http_get("/index.html");
  ASSERT_TRUE(own_index);
  EXPECT_EQ(own_index->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(own_index->body, "<p>operator's own index</p>");

  // The embedded table is matched by exact case. The upper-case name falls through to the static
  // files, where no such file exists.
  auto upper_case = http_get("/webdir/INDEX.html");
  ASSERT_TRUE(upper_case);
  EXPECT_EQ(upper_case->status_line, "HTTP/1.1 404 Not Found");

  // Without a further path, /api/v1 is no API call and reaches the static file of that name. The
  // next test shows that /api/v1x, by contrast, is taken as an API call.
  auto bare_prefix = http_get("/api/v1");
  ASSERT_TRUE(bare_prefix);
  EXPECT_EQ(bare_prefix->body, "a file named v1");
}

TEST_F(Http, UnknownApiPathsGetTheFailedRestfulReplyAndClose) {
  start();
  // A prefix with no slash after it, a trailing slash, and an API name in the wrong case: API
  // paths are matched exactly, with no normalizing.
  for (const char* target : {"/api/v1x", "/api/v1/getTutkUID/", "/api/v1/getiospemchecksum"}) {
    http_connection connection;
    connection.send(get_request(target, true));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->raw, kFailedRestful) << target;
    EXPECT_TRUE(connection.closed_by_peer()) << target;
  }
}

TEST_F(Http, ChecksumQueryAnswersChunkedAndKeepsTheConnection) {
  start();
  // No checksum is configured here, so the field is present and empty.
  const std::string body = R"({"success":true,"data":{"checksum":""},"action":"getIosPemChecksum"})";
  http_connection connection;
  // The second round goes out on the same connection and would get no reply if the daemon had
  // closed it after the first.
  for (int round = 0; round < 2; ++round) {
    connection.send(get_request("/api/v1/getIosPemChecksum?SerialNo=2000122334455", true));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << "round " << round;
    char size[16];
    // A chunk's size line is hexadecimal: the body above is 68 bytes long, so the line reads 44.
    snprintf(size, sizeof size, "%zx", body.size());
    EXPECT_EQ(reply->raw, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  }
  // Read without waiting, so the daemon must have written these lines by the time its reply
  // arrives. The path is logged without its query, and the serial number on a line of its own.
  const std::string out = harness().daemon_stdout();
  EXPECT_NE(out.find("http Method : GET\n"), std::string::npos) << out;
  EXPECT_NE(out.find("URL ==> /api/v1/getIosPemChecksum\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SerialNo : 2000122334455\n"), std::string::npos) << out;
}

TEST_F(Http, ChecksumsFromTheSettingsFileAreReported) {
  harness_options options;
  // The key names, SevicePemMd5 included, are spelled as the daemon reads them. Under another
  // spelling the value would not be found and the reply would carry an empty checksum.
  options.quenlix_ini =
      "[System]\nPemMd5=0123456789abcdef0123456789abcdef\n"
      "[TirsaKelmo]\nKeyPemMd5=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
      "SevicePemMd5=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"
      "[MosliVantorel]\nSeviceNtPemMd5=cccccccccccccccccccccccccccccccc\n";
  start(options);

  auto single = http_get("/api/v1/getIosPemChecksum");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->body,
            R"({"success":true,"data":{"checksum":"0123456789abcdef0123456789abcdef"},"action":"getIosPemChecksum"})");

  auto pair = http_get("/api/v1/getTirsaKeIosPemChecksum");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->body,
            R"({"success":true,"data":{"keychecksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","servicechecksum":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"action":"getTirsaKeIosPemChecksum"})");

  // Only the service key of this set is configured; the other checksum is reported as an empty
  // string instead of being left out.
  auto mosli = http_get("/api/v1/getmosliVaIosNtPemChecksum");
  ASSERT_TRUE(mosli);
  EXPECT_EQ(mosli->body,
            R"({"success":true,"data":{"keychecksum":"","servicechecksum":"cccccccccccccccccccccccccccccccc"},"action":"getmosliVaIosNtPemChecksum"})");

  // The combined reply has no entry for the Mosli sets: the value of cs configured above does not
  // appear in it. Unset checksums are again empty strings.
  auto all = http_get("/api/v1/getAllPemChecksum");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body,
            R"({"success":true,"data":{"CommunityPEMMD5":{"apchecksum":"0123456789abcdef0123456789abcdef","ntchecksum":""},)"
            R"("TirsaKeApPEMMD5":{"keychecksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","servicechecksum":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
            R"("TirsaKeNtPEMMD5":{"keychecksum":"","servicechecksum":""},"TirsaVaApPEMMD5":{"keychecksum":"","servicechecksum":""},)"
            R"("TirsaVaNtPEMMD5":{"keychecksum":"","servicechecksum":""}},"action":"getAllPemChecksum"})");
}

// Every set's query answers with its own two fingerprints: each key of the
// settings file holds a value naming it.
TEST_F(Http, EachSetQueryReportsItsOwnKeyAndServiceFingerprints) {
  struct set_case {
    const char* section;
    const char* variant;  // "" or "Nt"
    const char* path;
  };
  // Section and path are listed side by side because neither can be built from the other: the
  // paths shorten the second name and write mosli in lower case.
  const set_case sets[] = {
      {"TirsaKelmo", "", "getTirsaKeIosPemChecksum"},
      {"TirsaVantorel", "", "getTirsaVaIosPemChecksum"},
      {"TirsaKelmo", "Nt", "getTirsaKeIosNtPemChecksum"},
      {"TirsaVantorel", "Nt", "getTirsaVaIosNtPemChecksum"},
      {"MosliKelmo", "", "getmosliKeIosPemChecksum"},
      {"MosliVantorel", "", "getmosliVaIosPemChecksum"},
      {"MosliKelmo", "Nt", "getmosliKeIosNtPemChecksum"},
      {"MosliVantorel", "Nt", "getmosliVaIosNtPemChecksum"},
  };
  harness_options options;
  for (const char* section : {"TirsaKelmo", "TirsaVantorel", "MosliKelmo", "MosliVantorel"}) {
    options.quenlix_ini += std::string("[") + section + "]\n";
    for (const char* variant : {"", "Nt"}) {
      // The variant goes into the middle of the key name: "Nt" at position 3 gives KeyNtPemMd5 and
      // at position 6 gives SeviceNtPemMd5, while "" leaves both names unchanged. For TirsaKelmo
      // with "Nt" the line reads KeyNtPemMd5=TirsaKelmoNtKey.
      options.quenlix_ini += std::string("KeyPemMd5").insert(3, variant) + "=" + section + variant +
                             "Key\n" + std::string("SevicePemMd5").insert(6, variant) + "=" +
                             section + variant + "Service\n";
    }
  }
  start(options);

  for (const set_case& set : sets) {
    auto reply = http_get(std::string("/api/v1/") + set.path);
    ASSERT_TRUE(reply) << set.path;
    // Section plus variant is unique among the cases, so a query that read another set's section
    // or the wrong variant would show a foreign name in its reply.
    const std::string prefix = std::string(set.section) + set.variant;
    EXPECT_EQ(reply->body, "{\"success\":true,\"data\":{\"keychecksum\":\"" + prefix +
                               "Key\",\"servicechecksum\":\"" + prefix +
                               "Service\"},\"action\":\"" + set.path + "\"}");
  }
}

TEST_F(Http, CertificateDownloadIsLoggedWithTheSerialNumber) {
  start();
  write_text(web() / "pem" / "apns_pushkit.pem.gz", "gzip bytes");
  write_text(web() / "pem" / "apns_pushkit.pem.gz.old", "older");

  auto reply = http_get("/pem/apns_pushkit.pem.gz?SerialNo=2000122334455");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->body, "gzip bytes");
  auto old = http_get("/pem/apns_pushkit.pem.gz.old?SerialNo=2000199999999");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "older");
  // A download without a serial number is served all the same; the last check below is about its
  // log line.
  auto anonymous = http_get("/pem/apns_pushkit.pem.gz");
  ASSERT_TRUE(anonymous);

  const std::string out = harness().daemon_stdout();
  EXPECT_NE(out.find("SerialNo : 2000122334455 Download file:/pem/apns_pushkit.pem.gz\n"),
            std::string::npos)
      << out;
  // The .old file was fetched with this serial number, yet the expected line names the file
  // without .old. The newline in the pattern pins the end of the name.
  EXPECT_NE(out.find("SerialNo : 2000199999999 Download file:/pem/apns_pushkit.pem.gz\n"),
            std::string::npos)
      << out;
  // The two spaces are what an empty serial number would leave in the line, so this shows that the
  // anonymous download was not logged that way.
  EXPECT_EQ(out.find("SerialNo :  Download"), std::string::npos) << out;
}

// Listings show every CID and backup name: only with the setting.
TEST_F(Http, DirectoriesAreListedOnlyWithTheSettingAndFilesByTheirPathAlways) {
  for (const bool listing : {false, true}) {
    harness_options options;
    if (listing) options.quenlix_ini = "[Web]\nDirectoryListing=1\n";
    start(options);
    write_text(web() / "pem" / "listed.gz", "x");
    fs::create_directories(web() / "db_backup" / "C42");
    write_text(web() / "db_backup" / "C42" / "localcms.zip", "zip");
    // Directories with and without the trailing slash, since both forms must be refused when
    // listings are off.
    for (const char* target : {"/pem/", "/db_backup/", "/db_backup/C42/", "/pem"}) {
      auto reply = http_get(target);
      ASSERT_TRUE(reply) << target;
      if (listing) {
        // Position 9 is the first digit of the status, right after "HTTP/1.1 ". With listings on
        // any status but 4xx will do, which leaves room for a redirect from /pem to /pem/.
        EXPECT_NE(reply->status_line.substr(9, 1), "4") << target << ": " << reply->status_line;
      } else {
        EXPECT_EQ(reply->status_line, "HTTP/1.1 403 Forbidden") << target;
        EXPECT_EQ(reply->body.find("listed.gz"), std::string::npos) << target;
        EXPECT_EQ(reply->body.find("C42"), std::string::npos) << target;
      }
    }
    auto file = http_get("/db_backup/C42/localcms.zip");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(file->body, "zip");
    EXPECT_EQ(http_get("/pem/listed.gz")->body, "x");
    // The old harness must be gone before the next round builds its own, so that two never exist
    // side by side.
    harness_.reset();
  }
}

// An uploaded private key waits in web/file/ for the certificate update;
// neither it nor the directory is ever served.
TEST_F(Http, TheUploadStagingDirectoryIsNeverServed) {
  harness_options options;
  // Listings are switched on so that the 404s below cannot be put down to the listing setting.
  options.quenlix_ini = "[Web]\nDirectoryListing=1\n";
  start(options);
  fs::create_directories(web() / "file");
  http_connection connection;
  connection.send(upload_request("/upload", "kelmo_key.pem", "PRIVATE KEY BYTES"));
  auto stored = connection.read_reply();
  ASSERT_TRUE(stored);
  // These are assertions because the rest depends on them: if the key had not been stored, a 404
  // for it would prove nothing.
  ASSERT_EQ(stored->status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(read_text(web() / "file" / "kelmo_key.pem"), "PRIVATE KEY BYTES");
  // The same file and directory by several spellings: plain, with a doubled slash, and with %66,
  // which decodes to "f". The prefix has to be checked after decoding and slash handling, not on
  // the raw text.
  for (const char* target : {"/file/kelmo_key.pem", "/file/", "/file", "//file/kelmo_key.pem",
                             "/%66ile/kelmo_key.pem"}) {
    auto reply = http_get(target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status_line, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(reply->body.find("PRIVATE"), std::string::npos) << target;
    EXPECT_EQ(reply->body.find("kelmo_key"), std::string::npos) << target;
  }
  write_text(web() / "listed.txt", "x");
  auto listing = http_get("/./");  // the root's listing: "/" is the start page
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find("listed.txt"), std::string::npos) << listing->body;
  // The word "file" may not occur anywhere in the listing, so the probe written above is called
  // listed.txt, a name that does not contain it.
  EXPECT_EQ(listing->body.find("file"), std::string::npos) << listing->body;
}

TEST_F(Http, DirectoriesAreListedWithTheSettingAndNothingOutsideTheWebRootIsServed) {
  harness_options options;
  options.quenlix_ini = "[Web]\nDirectoryListing=1\n";
  start(options);
  // One level above the web root, where a single ".." that got through would reach it.
  write_text(harness().workdir() / "quenlix.secret", "do not serve");
  write_text(web() / "pem" / "listed.gz", "x");

  auto listing = http_get("/pem/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(listing->body.find("listed.gz"), std::string::npos) << listing->body;
  // An entry this test did not create, so the listing shows more than the file just written.
  EXPECT_NE(listing->body.find("Tirsa_Kelmo"), std::string::npos) << listing->body;

  // Parent steps written plainly and percent-encoded: %2e is a dot in either letter case and %2f a
  // slash. The second and fourth targets start inside an existing directory and climb two levels.
  for (const char* target : {"/../quenlix.secret", "/pem/../../quenlix.secret",
                             "/%2e%2e/quenlix.secret", "/pem/%2E%2E/%2e%2e/quenlix.secret",
                             "/..%2fquenlix.secret"}) {
    auto reply = http_get(target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->body.find("do not serve"), std::string::npos) << target;
    EXPECT_NE(reply->status_line.substr(9, 1), "2") << target << ": " << reply->status_line;
  }
}

// Bytes no text transfer would leave alone: every value, CR LF included.
std::string binary_content(std::size_t size) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated. The cast keeps
  // the low 8 bits of each number.
  std::mt19937 random(18);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

// A device that lost a backup download part way resumes it with curl -C -,
// which asks for the rest with a Range from what it has: the file it ends
// with is the one a whole download gives.
TEST_F(Http, DownloadResumedFromTheMiddleGivesTheWholeFile) {
  start();
  // 3145735 bytes: the 7 extra bytes keep the size from being a multiple of a power-of-two buffer,
  // so the last block is a partial one.
  const std::string content = binary_content(3 * 1024 * 1024 + 7);
  fs::create_directories(web() / "db_backup" / "A1");
  write_text(web() / "db_backup" / "A1" / "localcms_20220407.zip", content);
  const std::string url = "http://127.0.0.1:8090/db_backup/A1/localcms_20220407.zip";

  const fs::path whole = harness().workdir() / "whole.zip";
  // With -f curl exits non-zero on an HTTP error instead of saving the error page as the file.
  ASSERT_EQ(run_command({"curl", "-s", "-f", "-o", whole.string(), url}), 0);
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print megabytes of binary data on
  // failure.
  EXPECT_TRUE(read_text(whole) == content);

  // One byte, the middle, and all but the last byte. The full size is left out, as a range that
  // starts at the end is answered 416.
  for (std::size_t had : {std::size_t{1}, content.size() / 2, content.size() - 1}) {
    SCOPED_TRACE(had);
    const fs::path partial = harness().workdir() / "partial.zip";
    write_text(partial, content.substr(0, had));
    // "-C -" makes curl take the offset from the size of the output file and append what it
    // receives.
    ASSERT_EQ(run_command({"curl", "-s", "-f", "-C", "-", "-o", partial.string(), url}), 0);
    EXPECT_TRUE(read_text(partial) == content);
  }

  // What curl was answered: the rest of the file, described as such.
  http_connection connection;
  for (int round = 0; round < 2; ++round) {  // and the connection stays usable
    // The offset is one past the middle: 1572867 bytes remain, and the expected header is "bytes
    // 1572868-3145734/3145735", since the last position is inclusive.
    connection.send("GET /db_backup/A1/localcms_20220407.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Range: bytes=1572868-\r\n\r\n");
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(reply->header("Content-Range"),
              "bytes 1572868-" + std::to_string(content.size() - 1) + "/" +
                  std::to_string(content.size()));
    EXPECT_TRUE(reply->body == content.substr(1572868));
  }
}

// A client that has the file as it is gets 304 by either of its
// validators, and the file again once it has changed.
TEST_F(Http, UnchangedFileIsAnswered304AndAChangedOneAgain) {
  start();
  write_text(web() / "pem" / "apns_pushkit.pem.gz", "first version");
  auto first = http_get("/pem/apns_pushkit.pem.gz");
  ASSERT_TRUE(first);
  const std::string tag = first->header("ETag");
  const std::string modified = first->header("Last-Modified");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first->header("Accept-Ranges"), "bytes");

  const auto conditional_get = [](const std::string& field) {
    return http_exchange("GET /pem/apns_pushkit.pem.gz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field +
                         "\r\nConnection: close\r\n\r\n");
  };
  // Each validator is sent alone, so neither can hide a failure of the other.
  for (const std::string& field : {"If-None-Match: " + tag, "If-Modified-Since: " + modified}) {
    SCOPED_TRACE(field);
    auto reply = conditional_get(field);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(reply->header("ETag"), tag);
    EXPECT_EQ(reply->body, "");
  }

  // The new text also differs in length, 22 bytes against 13, so the change does not rest on the
  // modification time alone. Only the ETag is tried afterwards: Last-Modified counts whole
  // seconds, and both writes may fall within one.
  write_text(web() / "pem" / "apns_pushkit.pem.gz", "second, longer version");
  auto changed = conditional_get("If-None-Match: " + tag);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(changed->body, "second, longer version");
  EXPECT_NE(changed->header("ETag"), tag);
}

TEST_F(Http, RangePastTheEndIsAnswered416) {
  start();
  write_text(web() / "ten.bin", "0123456789");
  // The last position in a ten-byte file is 9. The first two ranges start at 10, and the third
  // asks for the last 0 bytes, so none of them selects a byte.
  for (const char* range : {"bytes=10-", "bytes=10-20", "bytes=-0"}) {
    SCOPED_TRACE(range);
    auto reply = http_exchange("GET /ten.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " +
                               std::string(range) + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_EQ(reply->header("Content-Range"), "bytes */10");
  }
  // The counterpart at the boundary: a range that covers the whole file is still answered 206 and
  // not 200.
  auto first_ten = http_exchange(
      "GET /ten.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first_ten);
  EXPECT_EQ(first_ten->status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(first_ten->header("Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(first_ten->body, "0123456789");
}

TEST_F(Http, EveryClosingConnectionIsLogged) {
  start();
  std::string key;
  {
    http_connection connection;
    // Taken while the connection is open, because the log line appears when the inner block ends
    // and the connection is closed.
    key = connection.client_key();
    connection.send(get_request("/api/v1/getIosPemChecksum", true));
    ASSERT_TRUE(connection.read_reply());
    connection.send(get_request("/api/v1/getIosPemChecksum", true));
    ASSERT_TRUE(connection.read_reply());
  }
  const std::string line = "Restful close [key:" + key + "]\n";
  ASSERT_TRUE(harness().wait_for_stdout(line)) << harness().daemon_stdout();
  const std::string out = harness().daemon_stdout();
  // First and last occurrence are the same, so two requests on one connection still give one
  // closing line.
  EXPECT_EQ(out.find(line), out.rfind(line)) << "logged once";
  // That line belongs to requests parked for a device; a query answered at once never enters the
  // map.
  EXPECT_EQ(out.find("Delete restful_hashmap"), std::string::npos) << out;
}

TEST_F(Http, WebSocketUpgradeIsAcceptedAndIsNoRestfulConnection) {
  start();
  std::string key;
  {
    http_connection connection;
    key = connection.client_key();
    // The key and the Accept value expected below are the sample pair from the WebSocket standard,
    // RFC 6455.
    connection.send(
        "GET /fileupload HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(reply->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
  // A plain connection closed after it shows that the upgraded one was not logged.
  http_connection later;
  later.send(get_request("/api/v1/getIosPemChecksum"));
  ASSERT_TRUE(later.read_reply());
  ASSERT_TRUE(later.closed_by_peer());
  ASSERT_TRUE(harness().wait_for_stdout("Restful close [key:" + later.client_key() + "]"));
  EXPECT_EQ(harness().daemon_stdout().find("Restful close [key:" + key + "]"), std::string::npos);
}

// Requests no client should send: each gets an error or a closed connection,
// and the daemon goes on answering.
TEST_F(Http, SurvivesMalformedRequests) {
  start();
  const std::string huge_header = "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  // Announces a body of 1 GiB and sends none of it, so the daemon must not depend on the announced
  // length being delivered.
  const std::string huge_api_body =
      "POST /api/v1/getIosPemChecksum HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n";
  for (const std::string& request :
       {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary junk\r\n\r\n"),
        std::string("GET\r\n\r\n"), std::string("GET /api/v1/x HTTP/9.9\r\n\r\n"),
        std::string("POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
        std::string("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\r\n"
                    "Content-Length: 5\r\n\r\nhello"),
        huge_header, huge_api_body}) {
    http_connection connection;
    connection.send(request);
    // Ends the client's sending side, so a request that is cut short is not left waiting for more
    // bytes.
    connection.shutdown_send();
    // Whatever comes back is accepted, including nothing; the loop drains replies until there are
    // no more. The verdict is the ordinary request on a new connection below.
    while (connection.read_reply()) {
    }
  }
  auto reply = http_get("/api/v1/getIosPemChecksum");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
}

// Adds nothing to Http; it groups the upload tests under a name of their own.
class Upload : public Http {};

TEST_F(Upload, StoresReplacesAndKeepsEmptyFiles) {
  start();
  fs::create_directories(web() / "file");

  // The order matters: a longer text replaces a shorter one and then an empty file replaces the
  // longer, so bytes left over from the previous upload would show.
  for (const std::string content : {"first version", "second, longer version", ""}) {
    http_connection connection;
    connection.send(upload_request("/upload", "kelmo_key.pem", content));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    // The reply has no Content-Length, so its body ends where the connection closes.
    EXPECT_EQ(reply->raw,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nWritten " +
                  std::to_string(content.size()) +
                  " of POST data to a ./web/file/kelmo_key.pem file\n\n");
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_EQ(read_text(web() / "file" / "kelmo_key.pem"), content);
  }
}

TEST_F(Upload, RefusesNamesThatAreNoPlainFileName) {
  start();
  // The subdirectory exists so that "a/b" could be written if the name were accepted; its refusal
  // is then due to the name and not to a missing directory.
  fs::create_directories(web() / "file" / "a");

  for (const char* name : {"../x", "a/b", "", "..", "a\\b"}) {
    http_connection connection;
    connection.send(upload_request("/upload", name, "payload"));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->raw, kUploadFailed) << name;
  }
  EXPECT_FALSE(fs::exists(web() / "x"));
  EXPECT_FALSE(fs::exists(web() / "file" / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(web() / "file" / "a"));
  // The one entry is the directory "a", so no refused upload left a file behind under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(web() / "file"), fs::directory_iterator()), 1);
  EXPECT_NE(harness().daemon_stdout().find("MG_EV_HTTP_PART_END file == NULL\n"),
            std::string::npos);
}

TEST_F(Upload, FailsWithoutTheUploadDirectory) {
  start();
  auto reply = http_exchange(upload_request("/upload", "kelmo_key.pem", "payload"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, kUploadFailed);
  // The directory is missing here, and the daemon is expected to report this at the start of the
  // part, without creating the directory itself.
  EXPECT_NE(harness().daemon_stdout().find("MG_EV_HTTP_PART_BEGIN file == NULL\n"),
            std::string::npos);
}

// The peak resident memory of process `pid`, in KiB.
long peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:" is six characters long; std::stol skips the blanks after it and stops at the unit.
    // If the process is gone or the line is absent, the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Upload, LargeFileStreamsToDiskInConstantMemory) {
  start();
  fs::create_directories(web() / "file");
  constexpr std::size_t kSize = 100 * 1024 * 1024;
  const std::string boundary = "----quenlixLargeUpload";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\""
                           "\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The peak never falls, so the difference between two readings is how far the upload pushed it
  // above its earlier maximum.
  const long before = peak_memory_kib(harness().daemon().pid());

  http_connection connection;
  connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                  "boundary=" + boundary + "\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n");
  // The body is held back until this interim reply has been read, as Expect: 100-continue
  // provides; the final reply is read separately at the end.
  auto go_on = connection.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send(head);
  std::string block(1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
  // kSize is exactly 100 blocks. With a size that is no multiple of the block the loop would send
  // more than the announced Content-Length.
  for (std::size_t sent = 0; sent < kSize; sent += block.size()) connection.send(block);
  connection.send(tail);
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("Written " + std::to_string(kSize) + " of POST data"),
            std::string::npos)
      << reply->raw;
  EXPECT_EQ(fs::file_size(web() / "file" / "big.bin"), kSize);
  const long after = peak_memory_kib(harness().daemon().pid());
  // The readings are in KiB, so the limit is 16 MiB, far below the 100 MiB sent: a daemon that
  // held the whole upload in memory would exceed it.
  EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " KiB to " << after;
}

}  // namespace
}  // namespace quenlix::test
