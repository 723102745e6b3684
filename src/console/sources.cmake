# The WebSocket console: clients, greetings and the action dispatcher. The
# backup listing its restore page is greeted with lives with the backup store
# under src/backup.

add_library(quenlix_console STATIC
  ${CMAKE_CURRENT_LIST_DIR}/websocket_clients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../backup/listing.cpp
)
target_include_directories(quenlix_console PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenlix_console PUBLIC quenlix_runtime quenlix_http quenlix_devicelink
                                             quenlix_registry quenlix_certs
                                      PRIVATE Boost::json)
