# What real peers read and write: a Mixxx database as Mixxx 2.3 builds it, the folder hashes
# and MP3 starts its first scan and its decoder go by, and Serato's own tag forms (Ogg
# placeholders, the MP4 Markers_ form, the older Ogg cue field) and database marks.
tessera_test(peers_mixxx_serato_tests LABEL peers SOURCES
  zadidevi/mixxx/peers_test.cpp
  zadidevi/mixxx/first_scan_test.cpp
  zadidevi/serato/peers_test.cpp
  zadidevi/serato/missing_mark_test.cpp
  LIBS PkgConfig::TAGLIB)
