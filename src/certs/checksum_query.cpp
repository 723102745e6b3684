#include "certs/checksum_query.h"

#include <cstdio>
#include <string>

#include "http/rest_function.h"
#include "runtime/config.h"
#include "runtime/json_text.h"

namespace {

// A fingerprint as it goes between the quotes of a reply.
std::string quoted(const char* field) { return json_escape(field); }

using checksum_field = char (config_record::*)[34];

// The certificate sets that have a key and a services certificate, with the
// action each query answers under.
struct certificate_set {
  const char* action;
  checksum_field key;
  checksum_field service;
};

constexpr certificate_set kSets[] = {
    {"getTirsaKeIosPemChecksum", &config_record::tirsa_kelmo_key_md5,
     &config_record::tirsa_kelmo_service_md5},
    {"getTirsaVaIosPemChecksum", &config_record::tirsa_vantorel_key_md5,
     &config_record::tirsa_vantorel_service_md5},
    {"getTirsaKeIosNtPemChecksum", &config_record::tirsa_kelmo_key_nt_md5,
     &config_record::tirsa_kelmo_service_nt_md5},
    {"getTirsaVaIosNtPemChecksum", &config_record::tirsa_vantorel_key_nt_md5,
     &config_record::tirsa_vantorel_service_nt_md5},
    {"getmosliKeIosPemChecksum", &config_record::mosli_kelmo_key_md5,
     &config_record::mosli_kelmo_service_md5},
    {"getmosliVaIosPemChecksum", &config_record::mosli_vantorel_key_md5,
     &config_record::mosli_vantorel_service_md5},
    {"getmosliKeIosNtPemChecksum", &config_record::mosli_kelmo_key_nt_md5,
     &config_record::mosli_kelmo_service_nt_md5},
    {"getmosliVaIosNtPemChecksum", &config_record::mosli_vantorel_key_nt_md5,
     &config_record::mosli_vantorel_service_nt_md5},
};

// A certificate set's key and services fingerprints under its action name.
int write_set(char* out, std::size_t set) {
  const certificate_set& row = kSets[set];
  snprintf(out, kRestBufferSize,
           "{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"},\"action\":\"%s\"",
           quoted(g_uConfig.*row.key).c_str(), quoted(g_uConfig.*row.service).c_str(), row.action);
  return 0;
}

int write_single(char* out, const char* action, const char* checksum) {
  snprintf(out, kRestBufferSize, "{\"checksum\":\"%s\"},\"action\":\"%s\"", quoted(checksum).c_str(),
           action);
  return 0;
}

}  // namespace

int getiospemchecksum(char* out, std::string_view) {
  return write_single(out, "getIosPemChecksum", g_uConfig.pem_md5);
}

int getiosnotifipemchecksum(char* out, std::string_view) {
  return write_single(out, "getIosNotifiPemChecksum", g_uConfig.notifi_pem_md5);
}

int gettirsakeiospemchecksum(char* out, std::string_view) { return write_set(out, 0); }
int gettirsavaiospemchecksum(char* out, std::string_view) { return write_set(out, 1); }
int gettirsakeiosntpemchecksum(char* out, std::string_view) { return write_set(out, 2); }
int gettirsavaiosntpemchecksum(char* out, std::string_view) { return write_set(out, 3); }
int getmoslikeiospemchecksum(char* out, std::string_view) { return write_set(out, 4); }
int getmoslivaiospemchecksum(char* out, std::string_view) { return write_set(out, 5); }
int getmoslikeiosntpemchecksum(char* out, std::string_view) { return write_set(out, 6); }
int getmoslivaiosntpemchecksum(char* out, std::string_view) { return write_set(out, 7); }

// The fingerprints of the first six sets in one answer; the second app's
// sets are asked for one by one.
int getallpemchecksum(char* out, std::string_view) {
  const config_record& c = g_uConfig;
  snprintf(out, kRestBufferSize,
           "{\"CommunityPEMMD5\":{\"apchecksum\":\"%s\",\"ntchecksum\":\"%s\"},"
           "\"TirsaKeApPEMMD5\":{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"},"
           "\"TirsaKeNtPEMMD5\":{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"},"
           "\"TirsaVaApPEMMD5\":{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"},"
           "\"TirsaVaNtPEMMD5\":{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"}},"
           "\"action\":\"getAllPemChecksum\"",
           quoted(c.pem_md5).c_str(), quoted(c.notifi_pem_md5).c_str(),
           quoted(c.tirsa_kelmo_key_md5).c_str(), quoted(c.tirsa_kelmo_service_md5).c_str(),
           quoted(c.tirsa_kelmo_key_nt_md5).c_str(), quoted(c.tirsa_kelmo_service_nt_md5).c_str(),
           quoted(c.tirsa_vantorel_key_md5).c_str(), quoted(c.tirsa_vantorel_service_md5).c_str(),
           quoted(c.tirsa_vantorel_key_nt_md5).c_str(),
           quoted(c.tirsa_vantorel_service_nt_md5).c_str());
  return 0;
}
