# The helpers that several folders share instead of keeping their own copies: local
# calendar time, the answer of an unreadable library, the answers of write batches and the
# text member of a JSON record.
tessera_test(shared_helpers_tests LABEL layout SOURCES
  base/local_time_test.cpp
  api/unavailable_test.cpp
  api/batch_refusal_test.cpp
  base/json_text_member_test.cpp)
