// The operator credential of the real daemon: with [Console] User and
// Password set, the console pages, their WebSockets, "/upload" and the
// administrative REST functions need it; the functions devices call do not.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "http_client.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// The plain pair feeds the settings and the hash; the Base64 constants below repeat the same text
// by hand. A new password means encoding kGood and kWrongUser again, a new user name kGood and
// kWrongPassword.
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "Op-Secret-7731";
// "operator:Op-Secret-7731", "operator:wrong" and "intruder:Op-Secret-7731".
constexpr const char* kGood = "b3BlcmF0b3I6T3AtU2VjcmV0LTc3MzE=";
constexpr const char* kWrongPassword = "b3MygdZ1e2V0l2Xhfxs=";
constexpr const char* kWrongUser = "aW50cnVkZXI6T3AtU2VjcmV0LTc3MzE=";

// The head comes back without its closing blank line, so that a caller can still append an
// Authorization line before ending it; status_of() does both.
std::string upgrade_head(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
}

std::string get_head(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
}

// Unlike the two heads above, this is a complete request. `authorization` is a whole header line
// with its "\r\n", or "" for none. Content-Length is taken from the finished body, so the boundary
// and the file's text can change freely.
std::string upload_request(const std::string& authorization,
                           const std::string& target = "/upload") {
  const std::string boundary = "----quenlixBoundaryAuth";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"kelmo_key.pem\"\r\n\r\nKEY\r\n--" + boundary + "--\r\n";
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         authorization + "Content-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The [Console] Password text, made by the daemon's documented command.
std::string password_hash(const fs::path& dir) {
  // The password goes in on standard input, followed by a newline. Both it and the daemon's path
  // stand in single quotes for the shell, so neither may contain one.
  child_process command({"/bin/sh", "-c",
                         std::string("printf '%s\\n' '") + kPassword + "' | '" +
                             QUENLIX_DAEMON_PATH + "' --hash-password"},
                        dir, dir / "hash.out", dir / "hash.err");
  // ASSERT_EQ needs a void function, so a failure here is only recorded; the prefix check in
  // SetUp() then stops the test.
  EXPECT_EQ(command.wait_exit(), 0) << read_text(dir / "hash.err");
  std::string hash = read_text(dir / "hash.out");
  // The newline must go: the text becomes one settings line and is later searched for in the log,
  // where a trailing newline could hide a match.
  if (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

class OperatorCredential : public testing::Test {
 protected:
  void SetUp() override {
    hash_ = password_hash(scratch_.path());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(hash_.rfind("pbkdf2-sha256$", 0), 0u) << hash_;
    harness_options options;
    options.quenlix_ini = std::string("[Console]\nUser=") + kUser + "\nPassword=" + hash_ + "\n";
    // The harness is optional because its options need the hash, which exists only once SetUp()
    // has run the command.
    harness_.emplace(options);
    ASSERT_TRUE(harness_->start());
    fs::create_directories(harness_->workdir() / "web" / "file");
  }

  // The status line of `head` sent with `authorization` (a whole header
  // line, or "").
  static std::string status_of(const std::string& head, const std::string& authorization) {
    auto reply = http_exchange(head + authorization + "\r\n");
    // A missing reply becomes text that equals no status line, so a comparison with an expected
    // status fails and shows why.
    return reply ? reply->status_line : "<no reply>";
  }
  static std::string basic(const char* credential) {
    return std::string("Authorization: Basic ") + credential + "\r\n";
  }

  scratch_dir scratch_;
  std::string hash_;
  std::optional<daemon_harness> harness_;
};

// What only operators reach: each is refused without the credential or with
// a wrong one, and served with it.
TEST_F(OperatorCredential, PagesWebSocketsUploadAndAdministrativeFunctionsNeedIt) {
  struct protected_request {
    std::string head;
    std::string served;  // the status line with the credential
  };
  std::vector<protected_request> requests;
  for (const char* page : {"/", "/webdir/index.html", "/webdir/uidmanager.html",
                           "/webdir/restore.html", "/webdir/openbox.html"}) {
    // Pages are answered as HTTP/1.0 but refused as HTTP/1.1, so the expected line is kept with
    // each request.
    requests.push_back({get_head(page), "HTTP/1.0 200 OK"});
  }
  for (const char* route :
       {"/fileupload", "/getuidlist", "/getdbrestore?CID=C1&SerialNo=2000100000001",
        "/getconfig?SerialNo=2000100000001", "/openbox"}) {
    requests.push_back({upgrade_head(route), "HTTP/1.1 101 Switching Protocols"});
  }
  for (const char* function :
       {"/api/v1/batchUpdatelicense?FileName=missing.ini", "/api/v1/licenseQueryall",
        "/api/v1/licenseQuery?SerialNo=2000100000001&MAC=00:11:22:33:44:01",
        "/api/v1/licenseDelete?SerialNo=2000100000001&MAC=00:11:22:33:44:01",
        "/api/v1/changeTutkUid", "/api/v1/autoKillBackupFile?CID=C1"}) {
    // The test makes neither missing.ini nor any licence, yet expects 200: the status shows that
    // the call got past the credential check, not that the function succeeded.
    requests.push_back({get_head(function), "HTTP/1.1 200 OK"});
  }
  for (const protected_request& request : requests) {
    // In order: no header, a wrong password, a wrong user, the right text under another scheme,
    // and text that is not Base64. The 16 requests thus give 80 refusals.
    for (const std::string& authorization :
         {std::string(), basic(kWrongPassword), basic(kWrongUser),
          std::string("Authorization: Bearer ") + kGood + "\r\n", basic("!!!")}) {
      auto reply = http_exchange(request.head + authorization + "\r\n");
      ASSERT_TRUE(reply) << request.head;
      EXPECT_EQ(reply->status_line, "HTTP/1.1 401 Unauthorized") << request.head << authorization;
      EXPECT_EQ(reply->header("WWW-Authenticate"),
                "Basic realm=\"quenlix console\", charset=\"UTF-8\"");
      EXPECT_EQ(reply->body.find("<html"), std::string::npos) << request.head;
    }
    // Sent after five refusals of the same request, so this also shows that failed attempts do not
    // lock the operator out.
    EXPECT_EQ(status_of(request.head, basic(kGood)), request.served) << request.head;
  }

  // An upload without the credential never reaches the disk.
  auto refused = http_exchange(upload_request(""));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized");
  // This has to come before the accepted upload, which stores a file of the same name.
  EXPECT_FALSE(fs::exists(harness_->workdir() / "web" / "file" / "kelmo_key.pem"));
  auto stored = http_exchange(upload_request(basic(kGood)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(read_text(harness_->workdir() / "web" / "file" / "kelmo_key.pem"), "KEY");

  const std::string log = harness_->daemon_stdout();
  // A request with no header is logged as "missing", one with a wrong credential as "refused". The
  // searched text stops before the client's port, which varies.
  EXPECT_NE(log.find("Operator credential missing for /webdir/uidmanager.html [127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Operator credential refused for /api/v1/licenseQueryall [127.0.0.1:"),
            std::string::npos);
  // Nothing of the credential reaches the log.
  for (const std::string& secret :
       {std::string(kPassword), hash_, hash_.substr(hash_.rfind('$') + 1), std::string(kGood),
        std::string(kWrongPassword)}) {
    // The hash's last field is searched for by itself too, since a log line holding only that part
    // would not match the whole hash.
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Device firmware sends no credential: what devices call stays open.
TEST_F(OperatorCredential, FunctionsDevicesCallStayOpen) {
  for (const char* target :
       {"/api/v1/getTutkUID?SerialNo=2000100000001&MAC=00:11:22:33:44:01",
        "/api/v1/getAllPemChecksum", "/api/v1/getIosPemChecksum", "/api/v1/teaEncode?data=x",
        "/api/v1/getDBList?CID=C1", "/api/v1/getDBMD5?CID=C1", "/api/v1/getDBRestoreList?CID=C1",
        "/webdir/css/style.css", "/webdir/js/console.js"}) {
    const std::string status = status_of(get_head(target), "");
    // Only a refusal is ruled out, as some targets may fail for other reasons. The next check is
    // needed because "<no reply>" would pass this one.
    EXPECT_NE(status, "HTTP/1.1 401 Unauthorized") << target;
    EXPECT_NE(status, "<no reply>") << target;
  }
  auto upload = http_exchange(upload_request("", "/dbupload?CID=C1&SerialNo=2000100000001"));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status_line, "HTTP/1.1 200 OK");
}

// A credential the daemon could not check must not pass for one: it does
// not start, and says which setting is wrong.
TEST(OperatorCredentialSettings, AnUnusableCredentialStopsStartUp) {
  // The first two cases share a message: an absent Password is treated like one that is not a
  // hash. The third has the hash's form, so the complaint is about the empty User.
  const struct {
    const char* ini;
    const char* message;
  } cases[] = {
      {"[Console]\nUser=operator\nPassword=plain-text\n",
       "quenlix.ini: [Console] Password must be the hash that quenlix --hash-password prints\n"},
      {"[Console]\nUser=operator\n",
       "quenlix.ini: [Console] Password must be the hash that quenlix --hash-password prints\n"},
      {"[Console]\nPassword=pbkdf2-sha256$20000$00$00\n",
       "quenlix.ini: [Console] Password is set but [Console] User is empty\n"},
  };
  for (const auto& c : cases) {
    harness_options options;
    options.quenlix_ini = c.ini;
    daemon_harness harness(options);
    // start() is not called, so this is the harness's only daemon. The name given here is the one
    // stderr_of() reads back.
    child_process daemon = harness.start_another("refused");
    EXPECT_EQ(daemon.wait_exit(), 1) << c.ini;
    // The whole of stderr is compared, so an additional line of output fails the case as well.
    EXPECT_EQ(harness.stderr_of("refused"), c.message) << c.ini;
  }
}

}  // namespace
}  // namespace quenlix::test
