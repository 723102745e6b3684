# End-to-end tests of the backup store: uploads, unpacking, retention and the
# catalogue queries, against the real daemon.
add_executable(e2e_backup e2e/backup_test.cpp)
target_link_libraries(e2e_backup PRIVATE quenlix_e2e_main quenlix_cipher minIni::minIni)
# The console page of the shared fixture; the simulator it can start is not used.
target_compile_definitions(e2e_backup PRIVATE
  QUENLIX_DEVICE_SIM_PATH="$<TARGET_FILE:quenlix-device-sim>")
gtest_discover_tests(e2e_backup DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
