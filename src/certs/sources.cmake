# Push-certificate store: the ten certificate sets and their update (used by
# the console's action dispatcher) and the fingerprint queries (REST rows).
add_library(quenlix_certs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pem_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checksum_query.cpp
)
target_link_libraries(quenlix_certs PUBLIC quenlix_runtime quenlix_http quenlix_archive)
