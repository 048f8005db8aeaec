tessera_test(phrase_tests LABEL phrase SOURCES
  tessera/sound/anlz_test.cpp
  tessera/sound/anlz_sound_test.cpp
  tessera/sound/anlz_cache_test.cpp
  api/structure_form_test.cpp
  LIBS msgpack_headers PkgConfig::LIBZIP
  )
