tessera_test(anlz_tests LABEL anlz SOURCES
  zadidevi/rekordbox/anlz_test.cpp
  zadidevi/rekordbox/anlz_cues_test.cpp)

# The one low-level reader of analysis files, that the toolkit and the application share.
tessera_test(anlz_reader_tests LABEL library SOURCES
  formats/rekordbox/anlz_reader_test.cpp
  LIBS zadidevi_rekordbox)
