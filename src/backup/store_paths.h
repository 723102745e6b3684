// Where the backup store lives, relative to the daemon's working directory.
#pragma once

// The store: one directory per CID ("" for uploads without one).
inline constexpr const char* kBackupStore = "./web/db_backup/";
// The backup catalogue: one section per CID, key "DBMD5".
inline constexpr const char* kBackupCatalogue = "./web/db_backup/db_backup.ini";
