# The mode choice of the key decision (relative keys, the two modes of one tonic) on chord
# loop profiles and on rendered loops with drums.
tessera_test(speed_key_tests LABEL speed SOURCES
  tessera/analysis/keydetect_mode_test.cpp
  tessera/analysis/keydetect_cycle_rows_test.cpp
  tessera/analysis/keydetect_cadence_test.cpp
  tessera/analysis/keydetect_sevenths_test.cpp
  tessera/analysis/keydetect_cycle_faults_test.cpp
  tessera/analysis/keydetect_away_test.cpp
  tessera/analysis/keydetect_intro_test.cpp
  tessera/analysis/keydetect_short_test.cpp)
