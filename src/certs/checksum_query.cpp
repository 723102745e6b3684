#include "certs/checksum_query.h"

#include <cstdio>
#include <string>

#include "http/rest_dispatcher.h"
#include "runtime/config.h"
#include "runtime/json_text.h"

namespace {

// A fingerprint as it goes between the quotes of a reply.
std::string quoted(const char* field) { return json_escape(field); }

// A certificate set's key and services fingerprints under the action name.
int write_pair(char* out, const char* action, const char* key, const char* service) {
  snprintf(out, kRestBufferSize, "{\"keychecksum\":\"%s\",\"servicechecksum\":\"%s\"},\"action\":\"%s\"",
           quoted(key).c_str(), quoted(service).c_str(), action);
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

int gettirsakeiospemchecksum(char* out, std::string_view) {
  return write_pair(out, "getTirsaKeIosPemChecksum", g_uConfig.tirsa_kelmo_key_md5,
                    g_uConfig.tirsa_kelmo_service_md5);
}

int gettirsavaiospemchecksum(char* out, std::string_view) {
  return write_pair(out, "getTirsaVaIosPemChecksum", g_uConfig.tirsa_vantorel_key_md5,
                    g_uConfig.tirsa_vantorel_service_md5);
}

int gettirsakeiosntpemchecksum(char* out, std::string_view) {
  return write_pair(out, "getTirsaKeIosNtPemChecksum", g_uConfig.tirsa_kelmo_key_nt_md5,
                    g_uConfig.tirsa_kelmo_service_nt_md5);
}

int gettirsavaiosntpemchecksum(char* out, std::string_view) {
  return write_pair(out, "getTirsaVaIosNtPemChecksum", g_uConfig.tirsa_vantorel_key_nt_md5,
                    g_uConfig.tirsa_vantorel_service_nt_md5);
}

int getmoslikeiospemchecksum(char* out, std::string_view) {
  return write_pair(out, "getmosliKeIosPemChecksum", g_uConfig.mosli_kelmo_key_md5,
                    g_uConfig.mosli_kelmo_service_md5);
}

int getmoslivaiospemchecksum(char* out, std::string_view) {
  return write_pair(out, "getmosliVaIosPemChecksum", g_uConfig.mosli_vantorel_key_md5,
                    g_uConfig.mosli_vantorel_service_md5);
}

int getmoslikeiosntpemchecksum(char* out, std::string_view) {
  return write_pair(out, "getmosliKeIosNtPemChecksum", g_uConfig.mosli_kelmo_key_nt_md5,
                    g_uConfig.mosli_kelmo_service_nt_md5);
}

int getmoslivaiosntpemchecksum(char* out, std::string_view) {
  return write_pair(out, "getmosliVaIosNtPemChecksum", g_uConfig.mosli_vantorel_key_nt_md5,
                    g_uConfig.mosli_vantorel_service_nt_md5);
}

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
