# The toolkit's Mixxx library: database layout, beats codec, reader, writer and editor.
tessera_test(toolkit_mixxx_tests LABEL mixxx SOURCES
  zadidevi/mixxx/beats_test.cpp
  zadidevi/mixxx/database_test.cpp
  zadidevi/mixxx/read_test.cpp
  zadidevi/mixxx/write_test.cpp
  zadidevi/mixxx/edit_test.cpp)
