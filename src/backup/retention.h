// Retention of the backup store: each CID directory keeps only its newest
// archives, judged by name, and loses the rest. Runs after every unpack and
// on request over REST.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

// Makes retention runs one at a time: the REST function on the main thread
// and the unpack threads may prune the same directory at once. Held by
// nothing else.
extern std::mutex kill_mutex;

// Orders file names newest first: negative when `a` comes before `b`, that
// is when `a` is greater byte by byte ("localcms_<timestamp>" names sort by
// their timestamps as long as these have one length).
int filename_cmp(std::string_view a, std::string_view b);

// Deletes from "./web/db_backup/<cid>" (the store itself for an empty `cid`,
// where uploads without a CID are kept) every regular file whose name
// contains `pattern` ("" for every file) except the `keep` newest by
// filename_cmp; a `keep` of 0 or less deletes them all. Returns the number of
// files it tried to delete; 0 when the directory cannot be opened or a
// non-empty `cid` is not a plain name (nothing outside the store is ever
// touched).
int autoKillBackupFile(std::string_view cid, std::string_view pattern, int keep);

// REST function "/api/v1/autoKillBackupFile" (a growable-string row):
// variables "Count" (archives to keep) and "CID". Prunes the CID's
// "localcms_" archives and appends the reply's data and action; 0, or -1 with
// the "Data content error" reply when a variable is missing or the CID is not
// a plain name.
int autoKillBackupFileFun(std::string& out, std::string_view params);
