# The service's log file: its own sources and tests beside the agent server's.
target_sources(agent PRIVATE src/log_file.cpp)

vantreska_test(agent_log_file_tests
  SOURCES tests/log_file_test.cpp
  DEPS agent vantreska_testing)
