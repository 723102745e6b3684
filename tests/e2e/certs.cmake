# End-to-end tests of the push-certificate sets: upload, update from a
# console page, download and fingerprint queries.
add_executable(e2e_certs e2e/certs_test.cpp)
target_link_libraries(e2e_certs PRIVATE quenlix_e2e_main minIni::minIni OpenSSL::Crypto ZLIB::ZLIB)
gtest_discover_tests(e2e_certs DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
# The console page of the shared fixture; the simulator it can start is not used.
target_compile_definitions(e2e_certs PRIVATE
  QUENLIX_DEVICE_SIM_PATH="$<TARGET_FILE:quenlix-device-sim>")
