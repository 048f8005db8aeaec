tessera_test(toolkit_core_tests LABEL toolkit SOURCES
  zadidevi/model_test.cpp
  )
