# Tests of the WebSocket console: the action dispatcher, the redaction of
# secrets, the backup listing its restore page is greeted with, and the
# clients over real WebSocket connections.
add_executable(unit_console
  unit/console/redact_secrets_test.cpp
  unit/console/websocket_actions_test.cpp
  unit/console/backup_listing_test.cpp
  unit/console/websocket_clients_test.cpp
)
target_link_libraries(unit_console PRIVATE quenlix_console quenlix_test_support
                                           GTest::gtest_main)
gtest_discover_tests(unit_console DISCOVERY_TIMEOUT 30)
