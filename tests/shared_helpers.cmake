# The helpers that several folders share instead of keeping their own copies: local
# calendar time.
tessera_test(shared_helpers_tests LABEL layout SOURCES
  base/local_time_test.cpp)
