# End-to-end tests of the device simulator (tools/device_sim): a real broker
# in a private namespace, the test standing in for the daemon.

add_executable(e2e_device_sim tools/device_sim_test.cpp tools/broker_client.cpp)
target_link_libraries(e2e_device_sim PRIVATE quenlix_e2e_main PkgConfig::MOSQUITTO Boost::json)
target_compile_definitions(e2e_device_sim PRIVATE
  QUENLIX_DEVICE_SIM_PATH="$<TARGET_FILE:quenlix-device-sim>")
add_dependencies(e2e_device_sim quenlix-device-sim)
gtest_discover_tests(e2e_device_sim DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
