# Unit and end-to-end tests of the cipher services.
add_executable(unit_cipher
  ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tea_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rsa_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rest_test.cpp
)
target_link_libraries(unit_cipher PRIVATE quenlix_cipher quenlix_test_support GTest::gtest_main)
gtest_discover_tests(unit_cipher DISCOVERY_TIMEOUT 30)

add_executable(e2e_cipher ${CMAKE_CURRENT_LIST_DIR}/../../e2e/cipher_test.cpp)
target_link_libraries(e2e_cipher PRIVATE quenlix_e2e_main Boost::json)
gtest_discover_tests(e2e_cipher DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
