tessera_test(energy_tests LABEL energy SOURCES
  tessera/analysis/energy_test.cpp
  tessera/analysis/energy_store_test.cpp
  tessera/analysis/energy_marks_test.cpp
  tessera/analysis/energy_cli_test.cpp
  tessera/analysis/energie_tool_test.cpp
  tessera/analysis/mik_test.cpp
  tessera/analysis/mixedinkey_test.cpp
  LIBS rekordbox_fixture
  )
# A second process that writes estimates into a store file, for the cross-process lock test.
add_executable(energy_store_writer tessera/analysis/energy_store_writer.cpp)
target_compile_options(energy_store_writer PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(energy_store_writer PRIVATE tessera_analysis)
add_dependencies(energy_tests energy_store_writer)
target_compile_definitions(energy_tests PRIVATE
  ENERGY_STORE_WRITER="$<TARGET_FILE:energy_store_writer>")
# The tool itself, run as a user runs it.
add_dependencies(energy_tests energie)
target_compile_definitions(energy_tests PRIVATE ENERGIE_TOOL="$<TARGET_FILE:energie>")
