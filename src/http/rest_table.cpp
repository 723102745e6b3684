/*
 * Binds exact REST paths to the functions that answer them, in a constant table of the form
 * `http_routes::rest_table` takes. `ev_handler` passes that span to `handle_api_call` only for
 * paths longer than "/api/v1" that begin with it, so a row outside the prefix would not be reached
 * that way.
 */
#include "http/rest_table.h"

#include "certs/checksum_query.h"

namespace {

// Paths compare exactly; rows of the same path further down are never reached.
constexpr rest_row gRestFunc[] = {
    {"/api/v1/getIosPemChecksum", getiospemchecksum, nullptr, kRestFixed},
    {"/api/v1/getIosNotifiPemChecksum", getiosnotifipemchecksum, nullptr, kRestFixed},
    {"/api/v1/getTirsaKeIosPemChecksum", gettirsakeiospemchecksum, nullptr, kRestFixed},
    {"/api/v1/getTirsaVaIosPemChecksum", gettirsavaiospemchecksum, nullptr, kRestFixed},
    {"/api/v1/getTirsaKeIosNtPemChecksum", gettirsakeiosntpemchecksum, nullptr, kRestFixed},
    {"/api/v1/getTirsaVaIosNtPemChecksum", gettirsavaiosntpemchecksum, nullptr, kRestFixed},
    {"/api/v1/getmosliKeIosPemChecksum", getmoslikeiospemchecksum, nullptr, kRestFixed},
    {"/api/v1/getmosliVaIosPemChecksum", getmoslivaiospemchecksum, nullptr, kRestFixed},
    {"/api/v1/getmosliKeIosNtPemChecksum", getmoslikeiosntpemchecksum, nullptr, kRestFixed},
    {"/api/v1/getmosliVaIosNtPemChecksum", getmoslivaiosntpemchecksum, nullptr, kRestFixed},
    {"/api/v1/getAllPemChecksum", getallpemchecksum, nullptr, kRestFixed},
};

}  // namespace

// The span copies no rows: it points at static storage, which satisfies the rule that routes
// outlive every connection. Its length comes from the array type, so adding a row needs no count
// changed.
std::span<const rest_row> rest_table() { return gRestFunc; }
