# The set studio: folding, the collection index, recipes and selection, history
# followers and waveform overviews; then the /api/studio routes over generated libraries
# with generated audio.
tessera_test(studio_tests LABEL studio SOURCES
  tessera/studio/studio_index_test.cpp
  tessera/studio/studio_sets_test.cpp
  tessera/studio/waveform_test.cpp
  tessera/studio/waveform_cache_test.cpp)

tessera_test(studio_api_tests LABEL studio SOURCES
  api/studio_api_test.cpp
  api/studio_store_test.cpp
  api/studio_grow_test.cpp
  api/studio_wave_test.cpp
  services/studio_sessions_test.cpp
  services/studio_indexes_test.cpp
  services/studio_sources_test.cpp
  services/studio_test.cpp
  LIBS rekordbox_fixture lexicon_fixture httplib_headers fake_https)
