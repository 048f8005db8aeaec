# The toolkit's Mixxx library: database layout, beats codec, reader, writer and editor.
tessera_test(toolkit_mixxx_tests LABEL mixxx SOURCES
  zadidevi/mixxx/beats_test.cpp
  zadidevi/mixxx/database_test.cpp
  zadidevi/mixxx/read_test.cpp
  zadidevi/mixxx/write_test.cpp
  zadidevi/mixxx/edit_test.cpp
  zadidevi/mixxx/register_test.cpp)

# The editor's check of the process list through the entry point, and against a real
# process table of the test's own (a process named "mixxx" that no other test sees).
add_executable(toolkit_mixxx_host_tests zadidevi/mixxx/host_test.cpp)
target_compile_options(toolkit_mixxx_host_tests PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(toolkit_mixxx_host_tests PRIVATE test_support zadidevi_mixxx)
gtest_discover_tests(toolkit_mixxx_host_tests
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS mixxx
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
