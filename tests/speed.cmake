# Speed without a change of answer: the kept health checkup refreshed aside under
# concurrent requests, and the record of the last verified batch that spares a write
# batch the whole-file checks its bytes already passed.
tessera_test(speed_tests LABEL speed SOURCES
  api/health_refresh_test.cpp
  tessera/rbwrite/rbverified_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
