# Collection insights: duplicate groups, pruning, the advisor, owned tracks and the
# wishlist, health checks and event playlists, over collections built in memory; and their
# route groups over generated libraries. The route program's name must not begin with
# "rekordbox" (the write checks of other tests would take it for rekordbox itself).
tessera_test(insights_tests LABEL insights SOURCES
  tessera/insights/duplicates_test.cpp
  tessera/insights/pruning_test.cpp
  tessera/insights/owned_test.cpp
  tessera/insights/health_test.cpp
  tessera/insights/events_test.cpp
  tessera/insights/advisor_test.cpp
  tessera/sound/twins_window_test.cpp)

tessera_test(api_insights_tests LABEL insights SOURCES
  api/duplicates_api_test.cpp
  api/pruning_api_test.cpp
  api/owned_api_test.cpp
  api/health_api_test.cpp
  api/events_api_test.cpp
  api/advisor_api_test.cpp
  api/generated_insights_test.cpp
  services/duplicate_groups_test.cpp
  services/event_proposals_test.cpp
  services/wishlist_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
