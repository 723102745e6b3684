# The identity table store, its REST functions and UID provisioning.
add_library(quenlix_registry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/license_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/license_rest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uid_provisioning.cpp
)
target_include_directories(quenlix_registry PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenlix_registry PUBLIC quenlix_runtime quenlix_http quenlix_cipher SQLite::SQLite3)
