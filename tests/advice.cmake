# Language-model advice: the filing verdict's request, answer reading and refusals, over a
# fake transport (no model is ever reached).
tessera_test(advice_tests LABEL advice SOURCES
  tessera/judge/judge_test.cpp
  tessera/judge/claude_code_test.cpp
  tessera/judge/post_test.cpp
  LIBS fake_https)
# The language model's filing opinion and the judge route, over generated libraries with a
# counting fake model; the cache of accepted opinions and the state it is valid for.
tessera_test(api_judge_tests LABEL advice SOURCES
  api/rekordbox_judge_test.cpp
  services/verdicts_test.cpp
  services/filing_opinion_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite app)
# The playlist profile card on in-memory libraries and the playlist review over a fake model.
tessera_test(review_tests LABEL advice SOURCES
  tessera/review/review_test.cpp)
# The playlist review routes of /api/manage over generated libraries with a counting fake model.
tessera_test(api_review_tests LABEL advice SOURCES
  api/manage_review_test.cpp
  LIBS rekordbox_fixture app)
# The cleaner's advice reaching the web API's opinion and its shared cache by default.
tessera_test(cleaner_opinion_tests LABEL advice SOURCES
  api/cleaner_opinion_test.cpp
  LIBS app)
