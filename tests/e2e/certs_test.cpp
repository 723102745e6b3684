// The push-certificate sets with the real daemon: files uploaded through
// /upload, the update sent by a console page, and what devices then see: the
// archives they download and the fingerprints they are told.
#include <minIni.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "md5_hex.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// The uncompressed content of gzip data, or "<not gzip>".
std::string gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string text;
  int result = Z_OK;
  while (result == Z_OK) {
    char block[4096];
    stream.next_out = reinterpret_cast<Bytef*>(block);
    stream.avail_out = sizeof block;
    result = inflate(&stream, Z_NO_FLUSH);
    text.append(block, sizeof block - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? text : "<not gzip>";
}

std::string upload_request(const std::string& file_name, const std::string& content) {
  const std::string boundary = "----quenlixPemBoundary41";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* kKey = "-----BEGIN RSA PRIVATE KEY-----\nkelmo key\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kServices = "-----BEGIN CERTIFICATE-----\nkelmo services\n-----END CERTIFICATE-----\n";
constexpr const char* kMosliKey = "-----BEGIN RSA PRIVATE KEY-----\nmosli\n-----END RSA PRIVATE KEY-----\n";
constexpr const char* kMosliServices = "-----BEGIN CERTIFICATE-----\nmosli\n-----END CERTIFICATE-----\n";

class Certificates : public testing::Test {
 protected:
  void SetUp() override {
    harness_options options;
    options.quenlix_ini = "[System]\nMqttDebug=0\n";
    harness_.emplace(std::move(options));
    ASSERT_TRUE(harness_->start());
    fs::create_directories(web() / "file");
  }
  void TearDown() override {
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  fs::path web() const { return harness_->workdir() / "web"; }

  void upload(const std::string& name, const std::string& content) {
    auto reply = http_exchange(upload_request(name, content));
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("Written " + std::to_string(content.size())), std::string::npos)
        << reply->raw;
  }

  std::string ini(const char* section, const char* key) {
    char value[64];
    const std::string path = (harness_->workdir() / "quenlix.ini").string();
    ini_gets(section, key, "<none>", value, sizeof value, path.c_str());
    return value;
  }

  // What a device downloads under the document root.
  std::string download(const std::string& path) {
    auto reply = http_get(path);
    if (!reply || reply->status_line.find(" 200 ") == std::string::npos) return "<not served>";
    return reply->body;
  }

  std::string body_of(const std::string& target) {
    auto reply = http_get(target);
    return reply ? reply->body : "<no reply>";
  }

  std::optional<daemon_harness> harness_;
};

TEST_F(Certificates, AnUpdatePublishesTheUploadsAndTellsTheirFingerprintsEverywhere) {
  upload("kelmo_key.pem", kKey);
  upload("kelmo_services.pem", kServices);
  upload("kelmo_m_key.pem", kMosliKey);
  upload("kelmo_m_services.pem", kMosliServices);

  console_page page("/fileupload");
  page.frame();  // the greeting, before the update
  page.send("{\"action\":\"updatetkepem\",\"data\":\"\"}");
  EXPECT_EQ(page.frame(),
            "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem / kelmo_services.pem update "
            "success!\"}");
  page.send("{\"action\":\"updatemkepem\",\"data\":\"\"}");
  EXPECT_EQ(page.frame(),
            "{\"action\":\"updatemkepem\",\"data\":\"kelmo_m_key.pem / kelmo_m_services.pem "
            "update success!\"}");

  // Devices download each set's archives from its own directory.
  EXPECT_EQ(gunzip(download("/pem/Tirsa_Kelmo/kelmo_key.pem.gz")), kKey);
  EXPECT_EQ(gunzip(download("/pem/Tirsa_Kelmo/kelmo_services.pem.gz")), kServices);
  EXPECT_EQ(gunzip(download("/pem/mosli_Kelmo/kelmo_key.pem.gz")), kMosliKey);
  EXPECT_EQ(gunzip(download("/pem/mosli_Kelmo/kelmo_services.pem.gz")), kMosliServices);
  for (const char* name :
       {"kelmo_key.pem", "kelmo_services.pem", "kelmo_m_key.pem", "kelmo_m_services.pem"}) {
    EXPECT_FALSE(fs::exists(web() / "file" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(web() / "pem" / "Tirsa_Kelmo" / "kelmo_key.gz"));

  const std::string key_md5 = md5_hex(kKey);
  const std::string services_md5 = md5_hex(kServices);
  EXPECT_EQ(ini("TirsaKelmo", "KeyPemMd5"), key_md5);
  EXPECT_EQ(ini("TirsaKelmo", "SevicePemMd5"), services_md5);
  EXPECT_EQ(ini("MosliKelmo", "KeyPemMd5"), md5_hex(kMosliKey));
  EXPECT_EQ(ini("MosliKelmo", "SevicePemMd5"), md5_hex(kMosliServices));

  EXPECT_EQ(body_of("/api/v1/getTirsaKeIosPemChecksum"),
            "{\"success\":true,\"data\":{\"keychecksum\":\"" + key_md5 +
                "\",\"servicechecksum\":\"" + services_md5 +
                "\"},\"action\":\"getTirsaKeIosPemChecksum\"}");
  EXPECT_NE(body_of("/api/v1/getAllPemChecksum")
                .find("\"TirsaKeApPEMMD5\":{\"keychecksum\":\"" + key_md5 +
                      "\",\"servicechecksum\":\"" + services_md5 + "\"}"),
            std::string::npos);

  console_page fresh("/fileupload");
  const std::string greeting = fresh.frame();
  EXPECT_NE(greeting.find("\"TKEKPEMMD5\":\"" + key_md5 + "\",\"TKESPEMMD5\":\"" + services_md5 +
                          "\""),
            std::string::npos)
      << greeting;
  EXPECT_NE(greeting.find("\"MKEKPEMMD5\":\"" + md5_hex(kMosliKey) + "\""), std::string::npos)
      << greeting;

  // The uploads are gone: a repeat changes nothing and says the key file is missing.
  page.send("{\"action\":\"updatetkepem\",\"data\":\"\"}");
  EXPECT_EQ(page.frame(), "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem update fail!\"}");
  EXPECT_EQ(ini("TirsaKelmo", "KeyPemMd5"), key_md5);
  EXPECT_EQ(gunzip(download("/pem/Tirsa_Kelmo/kelmo_key.pem.gz")), kKey);
}

TEST_F(Certificates, AKeyFileWithoutItsServicesFileChangesNothing) {
  upload("vantorel_key.pem", kKey);
  const std::string ini_before = read_text(harness_->workdir() / "quenlix.ini");

  console_page page("/fileupload");
  page.frame();
  page.send("{\"action\":\"updatetvapem\",\"data\":\"\"}");
  EXPECT_EQ(page.frame(),
            "{\"action\":\"updatetvapem\",\"data\":\"vantorel_services.pem update fail!\"}");
  EXPECT_EQ(read_text(harness_->workdir() / "quenlix.ini"), ini_before);
  EXPECT_EQ(read_text(web() / "file" / "vantorel_key.pem"), kKey);
  EXPECT_EQ(download("/pem/Tirsa_Vantorel/vantorel_key.pem.gz"), "<not served>");
  EXPECT_EQ(body_of("/api/v1/getTirsaVaIosPemChecksum"),
            "{\"success\":true,\"data\":{\"keychecksum\":\"\",\"servicechecksum\":\"\"},"
            "\"action\":\"getTirsaVaIosPemChecksum\"}");
}

// The greeting member `key` of a fresh console page.
std::string greeting_value(const std::string& greeting, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const std::size_t at = greeting.find(head);
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + head.size();
  return greeting.substr(start, greeting.find('"', start) - start);
}

// The daemon is killed (SIGKILL, as kill -9) at each step of an update of
// the Kelmo set and started again: devices must then be told the
// fingerprints of exactly the archives they download, and the set is the
// old one or the new one, never half of each.
TEST_F(Certificates, ACrashAtAnyStepOfAnUpdateLeavesFingerprintsThatMatchTheArchives) {
  struct crash_case {
    const char* point;  // the step after which the daemon dies
    bool new_set;       // what the restarted daemon publishes
  };
  const crash_case cases[] = {
      {"pem.compressed.0", false}, {"pem.compressed.1", false}, {"pem.published.0", true},
      {"pem.published.1", true},   {"pem.recorded.0", true},    {"pem.recorded.1", true},
  };
  const auto restart = [&](const char* crash_point) {
    harness_->daemon().stop();
    if (crash_point != nullptr) setenv("QUENLIX_CRASH_POINT", crash_point, 1);
    const bool up = harness_->start();
    unsetenv("QUENLIX_CRASH_POINT");
    return up;
  };
  int round = 0;
  for (const crash_case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string old_key = "old key " + std::to_string(round);
    const std::string old_services = "old services " + std::to_string(round);
    const std::string new_key = "new key " + std::to_string(round);
    const std::string new_services = "new services " + std::to_string(round++);
    upload("kelmo_key.pem", old_key);
    upload("kelmo_services.pem", old_services);
    {
      console_page page("/fileupload");
      page.frame();
      page.send("{\"action\":\"updatetkepem\",\"data\":\"\"}");
      ASSERT_EQ(page.frame(),
                "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem / kelmo_services.pem "
                "update success!\"}");
    }

    ASSERT_TRUE(restart(c.point));
    upload("kelmo_key.pem", new_key);
    upload("kelmo_services.pem", new_services);
    {
      console_page page("/fileupload");
      page.frame();
      page.send("{\"action\":\"updatetkepem\",\"data\":\"\"}", true);
      // No reply comes: the daemon dies at the step.
      EXPECT_EQ(harness_->daemon().wait_exit(), -SIGKILL);
    }
    ASSERT_TRUE(restart(nullptr));

    const std::string key = gunzip(download("/pem/Tirsa_Kelmo/kelmo_key.pem.gz"));
    const std::string services = gunzip(download("/pem/Tirsa_Kelmo/kelmo_services.pem.gz"));
    EXPECT_EQ(key, c.new_set ? new_key : old_key);
    EXPECT_EQ(services, c.new_set ? new_services : old_services);
    EXPECT_FALSE(fs::exists(web() / "pem/Tirsa_Kelmo/kelmo_key.gz"));
    EXPECT_FALSE(fs::exists(web() / "pem/Tirsa_Kelmo/kelmo_services.gz"));

    EXPECT_EQ(ini("TirsaKelmo", "KeyPemMd5"), md5_hex(key));
    EXPECT_EQ(ini("TirsaKelmo", "SevicePemMd5"), md5_hex(services));
    EXPECT_NE(body_of("/api/v1/getAllPemChecksum")
                  .find("\"TirsaKeApPEMMD5\":{\"keychecksum\":\"" + md5_hex(key) +
                        "\",\"servicechecksum\":\"" + md5_hex(services) + "\"}"),
              std::string::npos);
    console_page fresh("/fileupload");
    const std::string greeting = fresh.frame();
    EXPECT_EQ(greeting_value(greeting, "TKEKPEMMD5"), md5_hex(key)) << greeting;
    EXPECT_EQ(greeting_value(greeting, "TKESPEMMD5"), md5_hex(services)) << greeting;
  }
}

}  // namespace
}  // namespace quenlix::test
