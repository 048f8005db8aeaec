# rekordbox as a Linux DJ runs it: the installation a library belongs to (macOS, Wine
# prefix on any of its drive letters, pinned folder, linked master.db), drive-letter track
# paths mapped through a prefix's dosdevices and written back, rekordbox run by Wine seen
# as running, the features that write, audit and read a library in a Wine prefix built by
# the tests, settings files as Windows programs save them, and what the DJ is told about
# the library the program found (or did not).
tessera_test(linux_tests LABEL linux SOURCES
  tessera/rekordbox/installation_test.cpp
  tessera/rekordbox/library_place_test.cpp
  tessera/rbwrite/wine_process_test.cpp
  tessera/rbops/tree_gap_test.cpp
  tessera/intake/wine_locations_test.cpp
  api/wine_library_test.cpp
  api/library_shapes_test.cpp
  api/sandboxed_prefix_test.cpp
  LIBS rekordbox_fixture httplib_headers)
target_compile_definitions(linux_tests PRIVATE TESSERA_COVER_FILE="${PROJECT_SOURCE_DIR}/static/brand/cover.jpg")

# The real executable started in homes built by the tests (pinned prefix, two prefixes, no
# library, a wrong key).
tessera_test(linux_start_tests LABEL linux SOURCES
  desktop/linux_start_test.cpp
  LIBS rekordbox_fixture httplib_headers)
target_compile_definitions(linux_start_tests PRIVATE TESSERA_APP_PATH="$<TARGET_FILE:quillmarsh>")
add_dependencies(linux_start_tests quillmarsh)
