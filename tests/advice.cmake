# Language-model advice: the filing verdict's request, answer reading and refusals, over a
# fake transport (no model is ever reached).
tessera_test(advice_tests LABEL advice SOURCES
  tessera/judge/judge_test.cpp
  tessera/judge/claude_code_test.cpp
  tessera/judge/post_test.cpp
  LIBS fake_https)
