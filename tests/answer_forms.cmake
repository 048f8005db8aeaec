# The exact bytes of the answers whose JSON forms the route groups build from the domains'
# typed records: pinned before a form left its domain, so that moving it changes no byte.
tessera_test(answer_forms_tests LABEL layout SOURCES
  api/transitions_answers_test.cpp
  api/manage_tools_answers_test.cpp
  services/filing_opinion_request_test.cpp
  api/scan_rows_test.cpp
  api/rekordbox_forms_test.cpp
  api/cleaner_answers_test.cpp
  LIBS app rekordbox_fixture PkgConfig::TAGLIB)
