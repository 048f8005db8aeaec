# The mobile collection sync: rows, journal, decisions, runs against the fake cloud, and
# the window's bridge methods.
tessera_test(phone_sync_tests LABEL phone SOURCES
  tessera/collection_mobile/lignes_test.cpp
  tessera/collection_mobile/decisions_test.cpp
  tessera/collection_mobile/run_test.cpp
  LIBS rekordbox_fixture fake_https)

tessera_test(phone_window_tests LABEL phone SOURCES
  desktop/collection_sync_test.cpp)
