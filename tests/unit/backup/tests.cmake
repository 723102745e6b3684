# Unit tests of the backup store: archives, checksums and retention. The
# archive tests make their zip files with the zip CLI and python3.
add_executable(unit_backup
  unit/backup/gzip_test.cpp
  unit/backup/md5_test.cpp
  unit/backup/zip_extract_test.cpp
  unit/backup/retention_test.cpp
  unit/backup/catalogue_test.cpp
  unit/backup/dbupload_test.cpp
)
target_link_libraries(unit_backup PRIVATE quenlix_backup quenlix_test_support GTest::gtest_main)
gtest_discover_tests(unit_backup DISCOVERY_TIMEOUT 30)
