// Makes the inputs of bench/registry_bench for one fleet size:
//
//   registry_bench_gen <quenlix.ini> <devices> <batch> <out-prefix> [<targets>]
//
// writes <out-prefix>.ini (the licence file batchUpdatelicense imports:
// [<serial>] sections of 100 devices, <MAC>=<UID> entries, each UID the
// 44-character AES text of a 20-character UID under the cipher settings of
// <quenlix.ini>), <out-prefix>.csv (the same rows as licensetb stores them,
// SerialNo,MAC,UID,SN, for the sqlite3 CLI's .import) and, when <targets> is
// given and above 0, <out-prefix>.targets: that many getTutkUID request paths
// of devices picked at random, half in plain form, half in TEA form.
// <batch> (0 to 9) keeps the devices of two files of one size apart.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "cipher/cipher.h"
#include "runtime/config.h"

namespace {

constexpr long kDevicesPerSerial = 100;

std::string serial_of(int batch, long device) {
  char text[32];
  std::snprintf(text, sizeof text, "%d%012ld", batch, device / kDevicesPerSerial);
  return text;
}

std::string mac_of(int batch, long device) {
  char text[32];
  std::snprintf(text, sizeof text, "02:%02X:%02X:%02X:%02X:%02X", batch,
                static_cast<unsigned>((device >> 24) & 0xFF),
                static_cast<unsigned>((device >> 16) & 0xFF),
                static_cast<unsigned>((device >> 8) & 0xFF),
                static_cast<unsigned>(device & 0xFF));
  return text;
}

std::string uid_of(int batch, long device) {
  char text[32];
  std::snprintf(text, sizeof text, "QXB%d%016ld", batch, device);  // 20 characters
  return text;
}

// A query string value: every byte but the unreserved ones percent-encoded.
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

FILE* open_or_die(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <quenlix.ini> <devices> <batch> <out-prefix> [<targets>]\n", argv[0]);
    return 2;
  }
  ini_init(argv[1]);
  const long devices = std::atol(argv[2]);
  const int batch = std::atoi(argv[3]) % 10;
  const std::string prefix = argv[4];
  const long targets = argc > 5 ? std::atol(argv[5]) : 0;

  FILE* ini = open_or_die(prefix + ".ini");
  FILE* csv = open_or_die(prefix + ".csv");
  std::fprintf(ini, "; %ld devices made by registry_bench_gen\n", devices);
  for (long device = 0; device < devices; ++device) {
    const std::string serial = serial_of(batch, device);
    if (device % kDevicesPerSerial == 0) std::fprintf(ini, "[%s]\n", serial.c_str());
    const std::string mac = mac_of(batch, device);
    const auto aes = AesEncrypt(uid_of(batch, device));
    if (!aes || aes->size() != 44) {
      std::fprintf(stderr, "AES text of device %ld failed\n", device);
      return 1;
    }
    std::fprintf(ini, "%s=%s\n", mac.c_str(), aes->c_str());
    std::fprintf(csv, "%s,%s,%s,\n", serial.c_str(), mac.c_str(), aes->c_str());
  }
  if (std::fclose(ini) != 0 || std::fclose(csv) != 0) {
    std::perror("write");
    return 1;
  }

  if (targets > 0 && devices > 0) {
    FILE* out = open_or_die(prefix + ".targets");
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<long> pick(0, devices - 1);
    for (long n = 0; n < targets; ++n) {
      const long device = pick(random);
      std::string serial = serial_of(batch, device);
      std::string mac = mac_of(batch, device);
      if (n % 2 == 1) {
        serial = TeaEncrypt(serial).value();
        mac = TeaEncrypt(mac).value();
      }
      std::fprintf(out, "/api/v1/getTutkUID?SerialNo=%s&MAC=%s\n", url_encode(serial).c_str(),
                   url_encode(mac).c_str());
    }
    if (std::fclose(out) != 0) {
      std::perror("write");
      return 1;
    }
  }
  return 0;
}
