# rekordbox as a Linux DJ runs it: the installation a library belongs to (macOS, Wine
# prefix, pinned folder), drive-letter track paths mapped through a prefix's dosdevices
# and written back, rekordbox run by Wine seen as running, and the features that write,
# audit and read a library in a Wine prefix built by the tests.
tessera_test(linux_tests LABEL linux SOURCES
  tessera/rekordbox/installation_test.cpp
  tessera/rbwrite/wine_process_test.cpp
  api/wine_library_test.cpp
  LIBS rekordbox_fixture httplib_headers)
target_compile_definitions(linux_tests PRIVATE TESSERA_COVER_FILE="${PROJECT_SOURCE_DIR}/static/brand/cover.jpg")
