# The JSON forms of the rekordbox edits: the answers and the rows of each kind of batch,
# byte for byte, the reading of request members, and the comparison of the values a
# request gives.
tessera_test(edit_forms_tests LABEL layout SOURCES
  api/edit_forms_test.cpp
  tessera/rbops/given_test.cpp
  LIBS rekordbox_fixture)
