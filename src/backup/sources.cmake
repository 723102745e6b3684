# The backup store's archive, checksum and retention procedures. The backup
# listing (listing.cpp) is built into the console library.
add_library(quenlix_backup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retention.cpp
)
target_link_libraries(quenlix_backup PUBLIC quenlix_runtime quenlix_http ZLIB::ZLIB OpenSSL::Crypto
                                            PkgConfig::LIBZIP)
