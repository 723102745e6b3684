// The ten push-certificate sets: the one table every certificate text of the
// daemon comes from. A row names a set's console action, log line and
// fingerprint query, and its one or two PEM files with their archive, ini key
// and greeting key; the upload and download paths, the temporary archive and
// the query's action name are derived from the row, and pem_sets.cpp checks
// at compile time that every row has the shape those derivations need.
//
// Adding a set is one row here; a new archive directory also goes into
// kCertificateDirs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/web_paths.h"

// Sets have one file, or a key file and a services file.
inline constexpr std::size_t kMaxPemFiles = 2;

// One PEM file of a set.
struct pem_file {
  std::string_view upload;        // its name in the upload directory, "<name>.pem"
  const char* published;          // the archive devices download, "./web/pem/.../<name>.pem.gz"
  const char* section;            // ini section of its fingerprint
  const char* key;                // ini key of its fingerprint
  std::string_view greeting_key;  // its member in the console's checksum greeting
};

// Where a set's fingerprints stand in the "getAllPemChecksum" answer.
struct combined_place {
  int rank = 0;             // the answer's objects come in rising rank; 0: the set is not in it
  std::string_view object;  // the answer's member holding the set's fingerprints
  std::string_view member;  // a single-file set's member in `object`; a two-file set's
                            // are "keychecksum" and "servicechecksum"
};

// A certificate set.
struct pem_set {
  std::string_view action;      // the console action that updates it
  std::string_view log_line;    // logged when the update starts
  std::string_view query_path;  // its fingerprint query, "/api/v1/<query action>"
  combined_place combined;
  pem_file file_rows[kMaxPemFiles];  // the key (or single) file, then the services file

  // The set's files: one, or the key file and the services file.
  constexpr std::span<const pem_file> files() const {
    return {file_rows, file_rows[1].upload.empty() ? 1u : 2u};
  }
  // The action name its fingerprint query answers under: the path's last part.
  constexpr std::string_view query_action() const {
    return query_path.substr(query_path.rfind('/') + 1);
  }
};

// The ten sets, in the order of their numbers.
constexpr std::span<const pem_set> pem_sets();

// The set updated by console action `action` (compared exactly), or nullptr.
const pem_set* find_pem_set(std::string_view action);

// Where `file` is uploaded: "./web/file/<upload>".
std::string upload_path(const pem_file& file);

// The archive `file` is compressed into before it replaces the published
// one: the published name with ".gz" in place of ".pem.gz".
std::string temporary_archive(const pem_file& file);

// The path devices download `file`'s archive under: the published archive
// seen from the document root "./web", "/pem/...".
constexpr std::string_view download_path(const pem_file& file);

// The download path of every file of every set, in the sets' order, a set's
// key file before its services file.
std::span<const std::string_view> certificate_download_paths();

// The archive directories of the two-file sets, in the order start-up
// creates them (with their parents, which hold the single-file sets).
std::span<const char* const> certificate_dirs();

// ---- the table --------------------------------------------------------------

inline constexpr std::string_view kArchiveRoot = "./web/pem";

inline constexpr const char* kCertificateDirs[] = {
    "./web/pem/Tirsa_Vantorel",
    "./web/pem/Tirsa_Kelmo",
    "./web/pem/mosli_Vantorel",
    "./web/pem/mosli_Kelmo",
};

// Each file's trailing comment names the configuration field that held its
// fingerprint before the certificate store did. The second app's sets (7 to
// 10) upload "_m_" names and publish under the names of sets 3 to 6, in
// directories of their own.
// clang-format off
inline constexpr pem_set kPemSets[] = {
    // Set 1.
    {.action = "updatepem",
     .log_line = "Update Riradavad IosPushKit Pem....\n",
     .query_path = "/api/v1/getIosPemChecksum",
     .combined = {1, "CommunityPEMMD5", "apchecksum"},
     .file_rows = {
         {"apns_pushkit.pem", "./web/pem/apns_pushkit.pem.gz", "System", "PemMd5", "PEMMD5"},  // pem_md5
     }},
    // Set 2.
    {.action = "updatenotificationpem",
     .log_line = "Update Riradavad IosNotificationPush Pem....\n",
     .query_path = "/api/v1/getIosNotifiPemChecksum",
     .combined = {1, "CommunityPEMMD5", "ntchecksum"},
     .file_rows = {
         {"apns_notification.pem", "./web/pem/apns_notification.pem.gz", "System", "NotifiPemMd5", "NOTIFIPEMMD5"},  // notifi_pem_md5
     }},
    // Set 3.
    {.action = "updatetkepem",
     .log_line = "Update Kelmo Tirsa IosPushKit Pem....\n",
     .query_path = "/api/v1/getTirsaKeIosPemChecksum",
     .combined = {2, "TirsaKeApPEMMD5", {}},
     .file_rows = {
         {"kelmo_key.pem", "./web/pem/Tirsa_Kelmo/kelmo_key.pem.gz", "TirsaKelmo", "KeyPemMd5", "TKEKPEMMD5"},  // tirsa_kelmo_key_md5
         {"kelmo_services.pem", "./web/pem/Tirsa_Kelmo/kelmo_services.pem.gz", "TirsaKelmo", "SevicePemMd5", "TKESPEMMD5"},  // tirsa_kelmo_service_md5
     }},
    // Set 4.
    {.action = "updatetvapem",
     .log_line = "Update Vantorel Tirsa IosPushKit Pem....\n",
     .query_path = "/api/v1/getTirsaVaIosPemChecksum",
     .combined = {4, "TirsaVaApPEMMD5", {}},
     .file_rows = {
         {"vantorel_key.pem", "./web/pem/Tirsa_Vantorel/vantorel_key.pem.gz", "TirsaVantorel", "KeyPemMd5", "TVAKPEMMD5"},  // tirsa_vantorel_key_md5
         {"vantorel_services.pem", "./web/pem/Tirsa_Vantorel/vantorel_services.pem.gz", "TirsaVantorel", "SevicePemMd5", "TVASPEMMD5"},  // tirsa_vantorel_service_md5
     }},
    // Set 5.
    {.action = "updatetkentpem",
     .log_line = "Update Kelmo Tirsa IosNotificationPush Pem....\n",
     .query_path = "/api/v1/getTirsaKeIosNtPemChecksum",
     .combined = {3, "TirsaKeNtPEMMD5", {}},
     .file_rows = {
         {"kelmo_key_nt.pem", "./web/pem/Tirsa_Kelmo/kelmo_key_nt.pem.gz", "TirsaKelmo", "KeyNtPemMd5", "TKEKNPEMMD5"},  // tirsa_kelmo_key_nt_md5
         {"kelmo_services_nt.pem", "./web/pem/Tirsa_Kelmo/kelmo_services_nt.pem.gz", "TirsaKelmo", "SeviceNtPemMd5", "TKESNPEMMD5"},  // tirsa_kelmo_service_nt_md5
     }},
    // Set 6.
    {.action = "updatetvantpem",
     .log_line = "Update Vantorel Tirsa IosNotificationPush Pem....\n",
     .query_path = "/api/v1/getTirsaVaIosNtPemChecksum",
     .combined = {5, "TirsaVaNtPEMMD5", {}},
     .file_rows = {
         {"vantorel_key_nt.pem", "./web/pem/Tirsa_Vantorel/vantorel_key_nt.pem.gz", "TirsaVantorel", "KeyNtPemMd5", "TVAKNPEMMD5"},  // tirsa_vantorel_key_nt_md5
         {"vantorel_services_nt.pem", "./web/pem/Tirsa_Vantorel/vantorel_services_nt.pem.gz", "TirsaVantorel", "SeviceNtPemMd5", "TVASNPEMMD5"},  // tirsa_vantorel_service_nt_md5
     }},
    // Set 7.
    {.action = "updatemkepem",
     .log_line = "Update Kelmo Mosli IosPushKit Pem....\n",
     .query_path = "/api/v1/getmosliKeIosPemChecksum",
     .combined = {},
     .file_rows = {
         {"kelmo_m_key.pem", "./web/pem/mosli_Kelmo/kelmo_key.pem.gz", "MosliKelmo", "KeyPemMd5", "MKEKPEMMD5"},  // mosli_kelmo_key_md5
         {"kelmo_m_services.pem", "./web/pem/mosli_Kelmo/kelmo_services.pem.gz", "MosliKelmo", "SevicePemMd5", "MKESPEMMD5"},  // mosli_kelmo_service_md5
     }},
    // Set 8.
    {.action = "updatemvapem",
     .log_line = "Update Vantorel Mosli IosPushKit Pem....\n",
     .query_path = "/api/v1/getmosliVaIosPemChecksum",
     .combined = {},
     .file_rows = {
         {"vantorel_m_key.pem", "./web/pem/mosli_Vantorel/vantorel_key.pem.gz", "MosliVantorel", "KeyPemMd5", "MVAKPEMMD5"},  // mosli_vantorel_key_md5
         {"vantorel_m_services.pem", "./web/pem/mosli_Vantorel/vantorel_services.pem.gz", "MosliVantorel", "SevicePemMd5", "MVASPEMMD5"},  // mosli_vantorel_service_md5
     }},
    // Set 9.
    {.action = "updatemkentpem",
     .log_line = "Update Kelmo Mosli IosNotificationPush Pem....\n",
     .query_path = "/api/v1/getmosliKeIosNtPemChecksum",
     .combined = {},
     .file_rows = {
         {"kelmo_m_key_nt.pem", "./web/pem/mosli_Kelmo/kelmo_key_nt.pem.gz", "MosliKelmo", "KeyNtPemMd5", "MKEKNPEMMD5"},  // mosli_kelmo_key_nt_md5
         {"kelmo_m_services_nt.pem", "./web/pem/mosli_Kelmo/kelmo_services_nt.pem.gz", "MosliKelmo", "SeviceNtPemMd5", "MKESNPEMMD5"},  // mosli_kelmo_service_nt_md5
     }},
    // Set 10.
    {.action = "updatemvantpem",
     .log_line = "Update Vantorel Mosli IosNotificationPush Pem....\n",
     .query_path = "/api/v1/getmosliVaIosNtPemChecksum",
     .combined = {},
     .file_rows = {
         {"vantorel_m_key_nt.pem", "./web/pem/mosli_Vantorel/vantorel_key_nt.pem.gz", "MosliVantorel", "KeyNtPemMd5", "MVAKNPEMMD5"},  // mosli_vantorel_key_nt_md5
         {"vantorel_m_services_nt.pem", "./web/pem/mosli_Vantorel/vantorel_services_nt.pem.gz", "MosliVantorel", "SeviceNtPemMd5", "MVASNPEMMD5"},  // mosli_vantorel_service_nt_md5
     }},
};
// clang-format on

constexpr std::span<const pem_set> pem_sets() { return kPemSets; }

constexpr std::string_view download_path(const pem_file& file) {
  return std::string_view(file.published).substr(kDocumentRoot.size());
}
