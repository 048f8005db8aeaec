# The helpers that several folders share instead of keeping their own copies: local
# calendar time, the answer of an unreadable library, and the answers of write batches.
tessera_test(shared_helpers_tests LABEL layout SOURCES
  base/local_time_test.cpp
  api/unavailable_test.cpp
  api/batch_refusal_test.cpp)
