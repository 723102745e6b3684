# Tests of device message routing and the device command functions.
add_executable(unit_routing
  unit/devicelink/routing_test.cpp
  unit/devicelink/commands_test.cpp
)
target_link_libraries(unit_routing PRIVATE quenlix_devicelink quenlix_console quenlix_test_support
                                           GTest::gtest_main)
gtest_discover_tests(unit_routing DISCOVERY_TIMEOUT 30)

# The same functions against a real broker in a private namespace, with a
# test device answering.
add_executable(unit_commands_broker unit/devicelink/commands_broker_test.cpp)
target_link_libraries(unit_commands_broker PRIVATE quenlix_devicelink quenlix_console
                                                   quenlix_e2e_main)
gtest_discover_tests(unit_commands_broker DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
