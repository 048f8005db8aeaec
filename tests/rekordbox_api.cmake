# The /api/rekordbox routes over generated libraries: tree, settings, choice, suggestions,
# filing targets, and applying and undoing a filing; the playlist write under them, the
# last write it records, the filing's actions (refined facts, apply, undo) and the filing
# settings' rules on their own. The program's name must not begin with "rekordbox": while
# it runs, the write checks of other tests would take it for rekordbox itself.
tessera_test(api_rekordbox_tests LABEL rekordbox_api SOURCES
  api/rekordbox_routes_test.cpp
  services/playlist_write_test.cpp
  services/filing_actions_test.cpp
  services/filing_settings_rules_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
# The prepared collection of the suggestion pages against the direct scan.
tessera_test(prepared_suggest_tests LABEL rekordbox_api SOURCES
  tessera/rekordbox/prepared_suggest_test.cpp)
