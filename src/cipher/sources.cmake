# Cipher primitives, their text framings and REST functions.
add_library(quenlix_cipher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tea.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rsa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_forms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypt.cpp
)
target_include_directories(quenlix_cipher PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenlix_cipher PUBLIC quenlix_runtime quenlix_http OpenSSL::Crypto)
