tessera_test(phrase_tests LABEL phrase SOURCES
  tessera/anlz_test.cpp
  )
