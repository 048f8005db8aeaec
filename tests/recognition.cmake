tessera_test(recognition_tests LABEL recognition SOURCES
  tessera/recognition/async_test.cpp
  tessera/recognition/recognizer_test.cpp
  tessera/recognition/acrcloud_test.cpp
  tessera/recognition/verify_test.cpp
  tessera/recognition/downloader_test.cpp
  tessera/recognition/identify_test.cpp
  tessera/recognition/tracklist_test.cpp
  tessera/recognition/analyzer_forms_test.cpp
  LIBS fake_https)

tessera_test(recognition_app_tests LABEL recognition SOURCES
  api/cleaner_identify_test.cpp
  app/mix_analysis_test.cpp
  app/mix_stream_test.cpp
  LIBS httplib_headers)
