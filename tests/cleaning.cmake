tessera_test(cleaning_tests LABEL cleaning SOURCES
  tessera/remix_test.cpp
  tessera/cleaning_test.cpp
  LIBS tessera_app httplib_headers rekordbox_fixture)
