# Tests of the push-certificate store: the ten sets' update, with the console
# action that runs it.
add_executable(unit_certs unit/certs/pem_update_test.cpp)
target_link_libraries(unit_certs PRIVATE quenlix_certs quenlix_console quenlix_test_support
                                         OpenSSL::Crypto ZLIB::ZLIB GTest::gtest_main)
gtest_discover_tests(unit_certs DISCOVERY_TIMEOUT 30)
