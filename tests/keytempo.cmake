tessera_test(keytempo_tests LABEL keytempo SOURCES
  tessera/keydetect_test.cpp
  tessera/keydetect_frames_test.cpp
  tessera/keydetect_decision_test.cpp
  tessera/tempo_test.cpp
  )
