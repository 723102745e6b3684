// "/dbupload": devices upload a password-protected zip backup of their local
// database as a multipart POST with the query variables "CID" and
// "SerialNo". The archive is received into "./web/db_backup/<CID>/<name>.bak"
// on the main thread, then a detached thread per upload unpacks it into
// "now/", refreshes "localcms.zip", gives the archive its name, records the
// first 64 bytes of "now/localcms/MD5SUMS" as key DBMD5 of section <CID> in
// "./web/db_backup/db_backup.ini" and prunes the CID's older archives.
#pragma once

#include <chrono>
#include <string>

#include "http/http_session.h"

// A received archive, as its unpack thread takes it.
struct received_backup {
  std::string cid;          // the CID followed by "/", or empty: its directory in the store
  std::string serial_no;    // the uploading device's serial number, or empty
  std::string stored_path;  // the archive's own path; it was received at stored_path + ".bak"
};

// The endpoint of "/dbupload": each request gets a handler that takes the
// CID and serial number from its query and receives the archive of its first
// part.
quenlix::http::multipart_endpoint dbupload_endpoint();

// Starts Thread_db_backup_proc for a received archive on a thread that
// nothing waits for. Exits the daemon with -1 when no thread can be started.
void db_backup_proc(received_backup backup);

// Waits until every unpack thread started by db_backup_proc has ended, at
// most `limit`. True when none runs any more. Any thread but an unpack one.
bool wait_for_unpacks(std::chrono::milliseconds limit);

// Removes the received archives (".bak") of the unpack threads still
// running: a stop that cannot wait for them any longer leaves nothing that
// the restore list would offer as a backup. Any thread but an unpack one.
void abandon_running_unpacks();

// Removes the archives still being received: their uploads have had no
// reply, so at stop nothing half-written is left to be taken for a backup.
// Main thread.
void abandon_receiving_backups();

// The unpack thread's body (exposed for tests). Unpack threads run their
// extraction, copy refresh, renaming and catalogue write one at a time. The
// extraction stays within [Backup] MaxUnpackedMiB and leaves
// [Backup] FreeReserveMiB free; a backup that fails for any reason removes
// its received archive.
void Thread_db_backup_proc(received_backup backup);

// Removes what backups cut short by a crash left in the store: every
// regular file named "*.bak" directly in "./web/db_backup/" or in a CID's
// directory there. Start-up only, before any upload is received.
void remove_backup_leftovers();
