tessera_test(rangement_tests LABEL cleaning SOURCES
  tessera/rangement_test.cpp)
