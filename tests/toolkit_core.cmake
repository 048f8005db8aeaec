tessera_test(toolkit_core_tests LABEL toolkit SOURCES
  zadidevi/model_test.cpp
  zadidevi/detect_test.cpp
  zadidevi/sources_test.cpp
  zadidevi/edit_test.cpp
  zadidevi/api_test.cpp
  )
