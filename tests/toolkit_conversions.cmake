tessera_test(toolkit_conversions_tests LABEL toolkit SOURCES
  zadidevi/keys_test.cpp
  )
