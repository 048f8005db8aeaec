# The /api/rekordbox routes over generated libraries: tree, settings, choice, suggestions,
# filing targets, and applying and undoing a filing.
tessera_test(rekordbox_routes_tests LABEL rekordbox_api SOURCES
  api/rekordbox_routes_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
