# The toolkit's rekordbox access: master.db reader and in-place editor, rekordbox XML,
# and the waveforms of the stick's analysis files.
tessera_test(toolkit_rekordbox_tests LABEL toolkit_rekordbox SOURCES
  base/subprocess_stream_test.cpp
  zadidevi/rekordbox/waveform_test.cpp
  zadidevi/rekordbox/waveform_measure_test.cpp)
