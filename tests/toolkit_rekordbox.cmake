# The toolkit's rekordbox access: master.db reader and in-place editor, rekordbox XML,
# and the waveforms of the stick's analysis files.
tessera_test(toolkit_rekordbox_tests LABEL toolkit_rekordbox SOURCES
  base/subprocess_stream_test.cpp
  formats/rekordbox/rbxml_timestamps_test.cpp
  zadidevi/rekordbox/waveform_test.cpp
  zadidevi/rekordbox/waveform_measure_test.cpp
  zadidevi/rekordbox/xml_write_test.cpp
  zadidevi/rekordbox/xml_read_test.cpp
  zadidevi/rekordbox/db_test.cpp
  zadidevi/rekordbox/masterdb_values_test.cpp
  zadidevi/rekordbox/edit_test.cpp
  zadidevi/rekordbox/edit_changes_test.cpp
  zadidevi/rekordbox/register_test.cpp
  LIBS rekordbox_fixture)
target_compile_definitions(toolkit_rekordbox_tests PRIVATE
  TOOLKIT_REKORDBOX_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/zadidevi/rekordbox/golden")

# Every reader of a rekordbox library over the same libraries, each seeing the live tracks.
tessera_test(readers_digest_tests LABEL library SOURCES
  formats/rekordbox/readers_digest_test.cpp
  LIBS rekordbox_fixture tessera_rekordbox tessera_fiches_mobiles tessera_usbexport zadidevi_rekordbox tessera_sound
  tessera_studio desktop)

# The device-database reader on files laid out byte by byte.
tessera_test(device_db_reader_tests LABEL library SOURCES
  formats/rekordbox/device_db_test.cpp
  LIBS formats_rekordbox)

# The toolkit's djmdContent rows, cell by cell, read one after another.
tessera_test(toolkit_content_rows_tests LABEL library SOURCES
  zadidevi/rekordbox/masterdb_rows_test.cpp
  LIBS rekordbox_fixture zadidevi_rekordbox)
