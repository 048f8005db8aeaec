# The work the route groups hand to the domains instead of doing it in their handlers: the
# My Tag proposals' inputs, the batch history's undo links and a journal's backup folder.
tessera_test(route_work_tests LABEL layout SOURCES
  tessera/filing/mytags_inputs_test.cpp
  tessera/manager/undo_links_test.cpp)
