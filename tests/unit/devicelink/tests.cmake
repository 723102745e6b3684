# Tests of the broker link, heartbeat and box-opening state.
add_executable(unit_devicelink
  unit/devicelink/openbox_exchange_test.cpp
  unit/devicelink/link_record_test.cpp
)
target_link_libraries(unit_devicelink PRIVATE quenlix_devicelink GTest::gtest_main)
gtest_discover_tests(unit_devicelink DISCOVERY_TIMEOUT 30)

# The link and the heartbeat cycle against real brokers in a private namespace.
add_executable(e2e_mqtt_link
  e2e/mqtt_link_test.cpp
  unit/devicelink/heartbeat_cycle_test.cpp
)
target_include_directories(e2e_mqtt_link PRIVATE unit/devicelink)
target_link_libraries(e2e_mqtt_link PRIVATE quenlix_devicelink quenlix_e2e_main PkgConfig::MOSQUITTO)
gtest_discover_tests(e2e_mqtt_link DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
