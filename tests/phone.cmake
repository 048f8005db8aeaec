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

tessera_test(phone_reception_tests LABEL phone SOURCES
  tessera/retour_collection/revue_test.cpp
  tessera/retour_collection/sets_mobile_test.cpp
  tessera/retour_collection/reception_test.cpp
  LIBS fake_https rekordbox_fixture)
