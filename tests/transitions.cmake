# Set ordering and transitions: key relations, the set builder, mashup scoring, the history
# of played transitions, compatible tracks and search, and the /api/transitions routes.
tessera_test(transitions_tests LABEL transitions SOURCES
  tessera/sets/transitions_keys_test.cpp
  tessera/sets/transitions_history_test.cpp
  tessera/sets/transitions_compatible_test.cpp
  tessera/sets/setbuilder_costs_test.cpp
  tessera/sets/setbuilder_test.cpp
  tessera/sets/setbuilder_summary_test.cpp
  tessera/sets/mashup_test.cpp
  api/set_forms_test.cpp)

tessera_test(transitions_api_tests LABEL transitions SOURCES
  api/transitions_api_test.cpp
  LIBS app)
