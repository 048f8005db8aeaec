# Filing into playlists: the reproducible sample's generator, corrections, ranking,
# My Tag proposals, the reliability measure with its worker processes, and its routes.
tessera_test(filing_random_tests LABEL filing SOURCES
  base/pyrandom_test.cpp)

tessera_test(filing_ranking_tests LABEL filing SOURCES
  tessera/filing/rangement_corrections_test.cpp
  tessera/filing/rangement_classement_test.cpp)

tessera_test(filing_mytags_tests LABEL filing SOURCES
  tessera/filing/mytags_test.cpp)

tessera_test(filing_sound_tests LABEL filing SOURCES
  tessera/filing/soundsuggest_test.cpp)
