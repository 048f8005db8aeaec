tessera_test(keytempo_tests LABEL keytempo SOURCES
  tessera/analysis/keydetect_test.cpp
  tessera/analysis/keydetect_frames_test.cpp
  tessera/analysis/keydetect_decision_test.cpp
  tessera/analysis/keydetect_rules_test.cpp
  tessera/analysis/keydetect_profile_test.cpp
  tessera/analysis/keytempo_synth_test.cpp
  tessera/analysis/tempo_test.cpp
  )
