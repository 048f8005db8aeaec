# Phone sync: playlists shared with the phone app, the phone's corrections and their
# application, the desktop bridge's review.
tessera_test(phone_playlist_tests LABEL phone SOURCES
  tessera/playlist_mobile/identite_test.cpp
  tessera/playlist_mobile/partage_test.cpp
  tessera/playlist_mobile/corrections_test.cpp
  tessera/playlist_mobile/application_test.cpp
  LIBS fake_https rekordbox_fixture pugixml::pugixml)

tessera_test(phone_bridge_tests LABEL phone SOURCES
  desktop/playlists_mobile_test.cpp
  LIBS fake_https rekordbox_fixture)

# The mobile collection sync: rows, journal, decisions, runs against the fake cloud, and
# the window's bridge methods.
tessera_test(phone_sync_tests LABEL phone SOURCES
  tessera/collection_mobile/lignes_test.cpp
  tessera/collection_mobile/decisions_test.cpp
  tessera/collection_mobile/run_test.cpp
  tessera/collection_mobile/defaults_test.cpp
  LIBS rekordbox_fixture fake_https)

tessera_test(phone_window_tests LABEL phone SOURCES
  desktop/collection_sync_test.cpp)

tessera_test(phone_reception_tests LABEL phone SOURCES
  tessera/retour_collection/revue_test.cpp
  tessera/retour_collection/sets_mobile_test.cpp
  tessera/retour_collection/reception_test.cpp
  LIBS fake_https rekordbox_fixture)
