// The REST functions over the identity table: batch import, listing, query
// and delete. Each appends its data text to the growable output; a result
// below 0 makes the reply a failure. Main thread: the dispatcher calls them
// on the daemon's connection to the identity table; only the import's work
// runs elsewhere, on a connection of its own.
#pragma once

#include <string>
#include <string_view>

#include "http/rest_function.h"

// Imports "FileName", an ini file of [serial] sections with MAC=UID entries
// (a UID plain, or its 44-character AES text), in one transaction. The name
// is a plain file name of the working directory; the daemon's settings file
// is never read. Entries whose device already holds that UID are neither
// written nor counted. 0 with the count and the processor time used; -1 for
// a missing name, a file that is not there, or a write or commit that failed
// (the import is then undone: all of the file or none of it).
int batchUpdatelicenseFun(std::string& out, std::string_view params);
// The same import as the REST row runs it (kRestDeferred): the request is
// checked here, on the main thread, and a failure answered at once; the
// import itself runs on a thread of its own with its own connection to the
// identity database, so the daemon answers its other requests meanwhile,
// and `done` gets its reply on the main thread when it has committed or
// failed. Imports run one at a time.
void batchUpdatelicenseInBackground(std::string_view params, rest_completion done);
// Lists every record, plain, or in stored form for a "Type" starting with '0'.
int licenseQueryallFun(std::string& out, std::string_view params);
// The same as the REST row runs it (kRestDeferred): listed off the main
// thread (registry/record_listing.h), in blocks, the whole fleet held once.
void licenseQueryallInBackground(std::string_view params, rest_completion done);
// The record of "SerialNo" and "MAC", in the form "Type" chooses.
int licenseQueryFun(std::string& out, std::string_view params);
// Deletes the record of the plain "SerialNo" and "MAC".
int licenseDeleteFun(std::string& out, std::string_view params);
