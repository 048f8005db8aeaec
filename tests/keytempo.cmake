tessera_test(keytempo_tests LABEL keytempo SOURCES
  tessera/keydetect_test.cpp
  )
