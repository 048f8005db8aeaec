tessera_test(toolkit_conversions_tests LABEL toolkit SOURCES
  zadidevi/keys_test.cpp
  zadidevi/colours_test.cpp
  zadidevi/grid_test.cpp
  zadidevi/paths_test.cpp
  zadidevi/offsets_mp3_test.cpp
  zadidevi/offsets_mp4_test.cpp
  zadidevi/audiofile_test.cpp
  LIBS PkgConfig::TAGLIB
  )
