# End-to-end tests of the device link and the WebSocket console: the real
# daemon, a real broker, and the device simulator playing the devices.
foreach(suite devicelink console_e2e)
  add_executable(e2e_${suite} e2e/${suite}_test.cpp)
  target_link_libraries(e2e_${suite} PRIVATE quenlix_e2e_main quenlix_cipher Boost::json)
  target_compile_definitions(e2e_${suite} PRIVATE
    QUENLIX_DEVICE_SIM_PATH="$<TARGET_FILE:quenlix-device-sim>")
  add_dependencies(e2e_${suite} quenlix-device-sim)
  gtest_discover_tests(e2e_${suite} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
endforeach()
# The console's tests also play a device that publishes junk.
target_sources(e2e_console_e2e PRIVATE tools/broker_client.cpp)
target_include_directories(e2e_console_e2e PRIVATE tools)
target_link_libraries(e2e_console_e2e PRIVATE PkgConfig::MOSQUITTO)
