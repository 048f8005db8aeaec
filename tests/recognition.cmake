tessera_test(recognition_tests LABEL recognition SOURCES
  tessera/recognition/recognizer_test.cpp
  LIBS fake_https)
