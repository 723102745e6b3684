# Unit and end-to-end tests of the identity registry.
add_executable(unit_registry
  unit/registry/license_db_test.cpp
  unit/registry/license_rest_test.cpp
  unit/registry/uid_provisioning_test.cpp
)
target_link_libraries(unit_registry PRIVATE quenlix_registry quenlix_test_support GTest::gtest_main)
gtest_discover_tests(unit_registry DISCOVERY_TIMEOUT 30)

add_executable(e2e_registry e2e/registry_test.cpp)
# The test makes its devices' TEA and AES texts with the cipher library.
target_link_libraries(e2e_registry PRIVATE quenlix_e2e_main quenlix_cipher SQLite::SQLite3)
gtest_discover_tests(e2e_registry DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
