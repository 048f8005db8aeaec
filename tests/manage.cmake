tessera_test(manage_tests LABEL library SOURCES
  tessera/rekordbox/manage_test.cpp
  LIBS rekordbox_fixture)
