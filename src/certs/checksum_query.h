// The REST queries that tell devices the fingerprints of the current push
// certificates, answered from the certificate store (certs/fingerprints.h).
#pragma once

#include <span>

#include "http/rest_function.h"

// One kRestFixed row per certificate set, in the sets' order, under the set's
// query path, then "/api/v1/getAllPemChecksum". Each function ignores its
// parameters, writes its answer into the 2048-byte output and returns 0:
//   a single-file set  {"checksum":"<fp>"},"action":"<query action>"
//   a two-file set     {"keychecksum":"<fp>","servicechecksum":"<fp>"},"action":"<query action>"
//   getAllPemChecksum  {"<object>":{...},...},"action":"getAllPemChecksum", with the objects
//                      of the sets placed in that answer (pem_set::combined), by rank.
// Fingerprints are escaped for JSON. Main thread, as the store.
std::span<const rest_row> checksum_query_rows();
