# The console pages, driven in headless chromium against the real daemon.
#
# Each test of console_pages starts the daemon, a broker and the device
# simulator in its own namespace, then runs one scenario of
# console_pages.mjs with node (playwright-core from node_modules, Debian's
# chromium from PATH; scripts/install-deps installs both). Screenshots of
# every page visited land in console-screenshots/ of the build directory.
add_executable(console_pages console/console_pages_test.cpp)
target_include_directories(console_pages PRIVATE e2e)
target_link_libraries(console_pages PRIVATE quenlix_e2e_main Boost::json)
target_compile_definitions(console_pages PRIVATE
  QUENLIX_DEVICE_SIM_PATH="$<TARGET_FILE:quenlix-device-sim>"
  QUENLIX_CONSOLE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/console/console_pages.mjs"
  QUENLIX_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/console-screenshots")
add_dependencies(console_pages quenlix-device-sim)
gtest_discover_tests(console_pages DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)
