tessera_test(phrase_tests LABEL phrase SOURCES
  tessera/anlz_test.cpp
  tessera/anlz_sound_test.cpp
  tessera/anlz_cache_test.cpp
  LIBS msgpack_headers PkgConfig::LIBZIP
  )
