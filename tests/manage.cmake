tessera_test(manage_tests LABEL library SOURCES
  tessera/manage_test.cpp
  LIBS rekordbox_fixture)
