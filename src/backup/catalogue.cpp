#include "backup/catalogue.h"

#include <cstdio>
#include <optional>

#include "backup/listing.h"
#include "cipher/cipher.h"
#include "http/form_vars.h"
#include "http/rest_function.h"
#include "runtime/json_text.h"
#include "runtime/netlib.h"

namespace {

constexpr const char* kNoChecksum = "{\"checksum\":\"\"},\"action\":\"getDBMD5\"";

// Reads `name` into `buffer`; false when it is missing or does not fit.
template <std::size_t N>
bool read_var(std::string_view params, const char* name, char (&buffer)[N]) {
  return mg_get_http_var(params, name, buffer, N) >= 0;
}

// The listing of `cid` followed by the action's value. When the listing
// fails only the action's text is left, and the reply reports the failure.
int list_with_action(std::string& out, std::string_view cid, std::string_view filter,
                     std::string_view action) {
  const int listed = list_backups(out, cid, filter);
  out += '"';
  out += action;
  out += '"';
  return listed < 0 ? -1 : 0;
}

}  // namespace

int getdbrestorelist(std::string& out, std::string_view params) {
  char filter[32];
  read_var(params, "Filter", filter);  // absent: empty
  char cid[32];
  if (!read_var(params, "CID", cid)) {
    out += "{},\"action\":\"getDBRestoreList\"";
    return 0;
  }
  return list_with_action(out, cid, filter, "getDBRestoreList");
}

int getDBListFun(std::string& out, std::string_view params) {
  char filter[32];
  read_var(params, "Filter", filter);
  char cid_text[64];
  if (!read_var(params, "CID", cid_text)) {
    out += "\"Data content error\",\"action\":\"getDBList\"";
    return -1;
  }
  std::string field(cid_text);
  const std::optional<std::string> cid = tea_decode_field(field);
  // At most 63 Base64 characters decode to 40 bytes of whole blocks, so a
  // decoded CID always fits the 64 bytes it is held in.
  if (!cid) {
    out += "\"CID decode fail\",\"action\":\"getDBList\"";
    return -1;
  }
  return list_with_action(out, *cid, filter, "getDBList");
}

int getDbMd5Fun(char* out, std::string_view params) {
  char local_download[8];
  char serial_no[32];
  char id[16];
  char cid[16];
  if (!read_var(params, "localdownloadDB", local_download) || local_download[0] != '0' ||
      !read_var(params, "SerialNo", serial_no) || !read_var(params, "ID", id) ||
      !read_var(params, "CID", cid)) {
    std::snprintf(out, kRestBufferSize, "%s", kNoChecksum);
    return -1;
  }
  return getdbmd5proc(out, serial_no, cid, id);
}

int getdbmd5proc(char* out, const char* serial_no, const char* cid, const char* id) {
  // The CID only names an ini section here, never a path.
  char checksum[34];
  read_ini_string(kBackupCatalogue, cid, "DBMD5", "", checksum, sizeof checksum);
  std::snprintf(out, kRestBufferSize,
                "{\"checksum\":\"%s\",\"SerialNo\":\"%s\",\"CID\":\"%s\",\"ID\":\"%s\"},"
                "\"action\":\"getDBMD5\"",
                json_escape(checksum).c_str(), json_escape(serial_no).c_str(),
                json_escape(cid).c_str(), json_escape(id).c_str());
  return checksum[0] == '\0' ? -1 : 0;
}
