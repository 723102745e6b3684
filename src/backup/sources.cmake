# The whole-file archive procedures (gzip, MD5 fingerprints, zip extraction),
# shared with the certificate store.
add_library(quenlix_archive STATIC
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
)
target_link_libraries(quenlix_archive PUBLIC quenlix_runtime
                                      PRIVATE ZLIB::ZLIB OpenSSL::Crypto PkgConfig::LIBZIP)

# The backup store's retention procedures and its REST queries. The backup
# listing (listing.cpp) is built into the console library.
add_library(quenlix_backup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/retention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dbupload.cpp
)
target_link_libraries(quenlix_backup PUBLIC quenlix_runtime quenlix_http quenlix_cipher
                                            quenlix_console quenlix_archive)
