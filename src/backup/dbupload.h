// "/dbupload": devices upload a password-protected zip backup of their local
// database as a multipart POST with the query variables "CID" and
// "SerialNo". The archive is received into "./web/db_backup/<CID>/<name>.bak"
// on the main thread, then a detached thread per upload unpacks it into
// "now/", refreshes "localcms.zip", gives the archive its name, records the
// first 64 bytes of "now/localcms/MD5SUMS" as key DBMD5 of section <CID> in
// "./web/db_backup/db_backup.ini" and prunes the CID's older archives.
#pragma once

#include <mutex>

#include "http/http_session.h"
#include "http/upload.h"

// Makes the unpack threads' extraction, copy refresh, renaming and catalogue
// write run one at a time.
extern std::mutex chdir_mutex;

// The request-start and part handlers of "/dbupload".
quenlix::http::multipart_endpoint dbupload_endpoint();

// Starts Thread_db_backup_proc for a finished upload on a thread that nothing
// waits for; the thread owns `record`. Exits the daemon with -1 when no
// thread can be started.
void db_backup_proc(upload_record record);

// The unpack thread's body (exposed for tests).
void Thread_db_backup_proc(upload_record record);
