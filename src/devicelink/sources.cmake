# The device link: broker connection, heartbeat thread, box-opening state,
# device message routing and the device command REST functions.
add_library(quenlix_devicelink STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/openbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restful_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_commands.cpp
)
target_include_directories(quenlix_devicelink PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# Device answers are relayed to console pages, and the console publishes
# device commands: the two libraries use each other.
target_link_libraries(quenlix_devicelink PUBLIC quenlix_runtime quenlix_http quenlix_cipher
                                                quenlix_console PkgConfig::MOSQUITTO
                                                Threads::Threads
                                         PRIVATE Boost::json)
