tessera_test(rangement_tests LABEL cleaning SOURCES
  tessera/filing/rangement_test.cpp)
