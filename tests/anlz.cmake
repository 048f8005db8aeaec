tessera_test(anlz_tests LABEL anlz SOURCES
  zadidevi/rekordbox/anlz_test.cpp
  zadidevi/rekordbox/anlz_cues_test.cpp)
