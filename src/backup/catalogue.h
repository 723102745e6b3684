// REST queries of the backup store: which archives a CID has and which
// checksum its last backup carried. The listing itself is backup/listing.h.
// Main thread: the dispatcher calls them.
#pragma once

#include <string>
#include <string_view>

#include "backup/store_paths.h"


// "/api/v1/getDBRestoreList" (growable string). Parameters "Filter" (at most
// 31 characters, else none) and "CID" (at most 31 characters). Without a CID
// the data is {} and the result 0; otherwise the listing of the CID's
// directory with the filter, and 0. A CID the listing refuses (not a plain
// name) or a directory that cannot be made leaves the data "getDBRestoreList"
// and returns -1.
int getdbrestorelist(std::string& out, std::string_view params);

// "/api/v1/getDBList" (growable string). As getDBRestoreList, but "CID" (at
// most 63 characters) is the TEA text of the CID. A missing CID gives
// "Data content error", one that does not decode "CID decode fail", both -1; a listing failure leaves the data "getDBList"
// and returns -1.
int getDBListFun(std::string& out, std::string_view params);

// "/api/v1/getDBMD5" (2048-byte buffer). Needs "localdownloadDB" beginning
// with '0' and "SerialNo", "ID" and "CID"; without them the data is
// {"checksum":""} and the result -1. Otherwise as getdbmd5proc.
int getDbMd5Fun(char* out, std::string_view params);

// Writes the checksum the catalogue records for `cid` (at most 33
// characters) with the three request values into `out` (2048 bytes). -1 when
// no checksum is recorded, else 0.
int getdbmd5proc(char* out, const char* serial_no, const char* cid, const char* id);
