# What real peers read and write: a Mixxx database as Mixxx 2.3 builds it, and Serato's own
# tag forms (Ogg placeholders, the MP4 Markers_ form, the older Ogg cue field).
tessera_test(peers_mixxx_serato_tests LABEL peers SOURCES
  zadidevi/mixxx/peers_test.cpp
  zadidevi/serato/peers_test.cpp
  LIBS PkgConfig::TAGLIB)
