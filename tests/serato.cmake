# The toolkit's Serato support: database and crate files, the per-file marker payloads,
# Serato's tags inside audio files, the library reader and writer, and the editor.
tessera_test(serato_tests LABEL serato SOURCES
  zadidevi/serato/binfile_test.cpp
  zadidevi/serato/markers_test.cpp
  zadidevi/serato/tags_test.cpp
  zadidevi/serato/library_records_test.cpp
  zadidevi/serato/library_marks_test.cpp
  zadidevi/serato/library_test.cpp
  zadidevi/serato/edit_test.cpp
  zadidevi/serato/register_test.cpp
  LIBS PkgConfig::TAGLIB)
