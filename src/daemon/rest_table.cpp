/*
 * Joins the checksum query rows and the fixed rows below into one list that maps each API path to
 * its handler. The kind at the end of a fixed row goes with the place of its handler: kRestFixed
 * and kRestAsync rows fill the first slot, kRestString rows the second, and kRestDeferred rows
 * leave both null and name a background function after the kind. The list is built on the first
 * call and kept for later ones.
 */
#include "daemon/rest_table.h"

#include <iterator>
#include <vector>

#include "backup/catalogue.h"
#include "backup/retention.h"
#include "certs/checksum_query.h"
#include "cipher/encrypt.h"
#include "devicelink/device_commands.h"
#include "registry/license_rest.h"
#include "registry/uid_provisioning.h"

namespace {

// The functions of every module but the certificate store, whose checksum
// queries come from its table of sets and head the REST table. Paths compare
// exactly; rows of the same path further down are never reached.
constexpr rest_row gRestFunc[] = {
    {"/api/v1/getDBRestoreList", nullptr, getdbrestorelist, kRestString},
    {"/api/v1/getTutkUID", gettutkuid, nullptr, kRestFixed},
    {"/api/v1/getDBMD5", getDbMd5Fun, nullptr, kRestFixed},
    {"/api/v1/teaEncode", teaEncodeFun, nullptr, kRestFixed},
    {"/api/v1/teaDecode", teaDecodeFun, nullptr, kRestFixed},
    {"/api/v1/rsaEncode", nullptr, rsaEncodeFun, kRestString},
    {"/api/v1/rsaDecode", nullptr, rsaDecodeFun, kRestString},
    {"/api/v1/aesEncode", nullptr, aesEncodeFun, kRestString},
    {"/api/v1/aesDecode", nullptr, aesDecodeFun, kRestString},
    {"/api/v1/changeTutkUid", changeTutkUidFun, nullptr, kRestFixed},
    {"/api/v1/reNewTutkUid", reNewTutkUidFun, nullptr, kRestAsync},
    {"/api/v1/getDBList", nullptr, getDBListFun, kRestString},
    {"/api/v1/DeviceDBrestoreFile", DeviceDBrestoreFileFun, nullptr, kRestFixed},
    {"/api/v1/DeviceReboot", DeviceRebootFun, nullptr, kRestAsync},
    {"/api/v1/DeviceALive", DeviceALiveFun, nullptr, kRestAsync},
    {"/api/v1/mqttalivestat", mqttAliveStatFun, nullptr, kRestFixed},
    {"/api/v1/autoKillBackupFile", nullptr, autoKillBackupFileFun, kRestString},
    {"/api/v1/batchUpdatelicense", nullptr, nullptr, kRestDeferred, batchUpdatelicenseInBackground},
    {"/api/v1/licenseQueryall", nullptr, nullptr, kRestDeferred, licenseQueryallInBackground},
    {"/api/v1/licenseQuery", nullptr, licenseQueryFun, kRestString},
    {"/api/v1/licenseDelete", nullptr, licenseDeleteFun, kRestString},
};

}  // namespace

std::span<const rest_row> rest_table() {
  // Built once, even if first calls race; should the building throw, the next call tries again.
  static const std::vector<rest_row> table = [] {
    const std::span<const rest_row> checksum_rows = checksum_query_rows();
    std::vector<rest_row> rows(checksum_rows.begin(), checksum_rows.end());
    // Appending keeps the checksum rows first: with 3 of them, getDBRestoreList lands at index 3.
    rows.insert(rows.end(), std::begin(gRestFunc), std::end(gRestFunc));
    return rows;
  }();
  // The span points into the static vector, which is const and so never reallocates under a
  // caller.
  return table;
}
