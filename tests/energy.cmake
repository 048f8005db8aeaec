tessera_test(energy_tests LABEL energy SOURCES
  tessera/energy_test.cpp
  tessera/energy_store_test.cpp
  tessera/energy_marks_test.cpp
  tessera/energy_cli_test.cpp
  tessera/mik_test.cpp
  tessera/mixedinkey_test.cpp
  LIBS rekordbox_fixture
  )
# A second process that writes estimates into a store file, for the cross-process lock test.
add_executable(energy_store_writer tessera/energy_store_writer.cpp)
target_compile_options(energy_store_writer PRIVATE -Wall -Wextra)
target_link_libraries(energy_store_writer PRIVATE tessera_core)
add_dependencies(energy_tests energy_store_writer)
target_compile_definitions(energy_tests PRIVATE
  ENERGY_STORE_WRITER="$<TARGET_FILE:energy_store_writer>")
