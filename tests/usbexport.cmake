# The USB stick export and the stick state.
tessera_test(usbexport_tests LABEL stick SOURCES
  tessera/usbexport/usb_writer_test.cpp
  tessera/usbexport/stick_test.cpp
  tessera/usbexport/compare_test.cpp
  tessera/usbexport/volumes_test.cpp
  tessera/usbexport/export_kill_test.cpp
  LIBS rekordbox_fixture)
# The stick-state route over HTTP.
tessera_test(usb_state_api_tests LABEL stick SOURCES
  api/manage_usb_test.cpp
  LIBS rekordbox_fixture httplib_headers)
# The USB stick export from the window, in the headless window with scripted dialogs.
tessera_test(usb_window_tests LABEL stick SOURCES
  desktop/usb_export_test.cpp)

# The child of the kill test: it runs one export and stops for good in its middle.
add_executable(export_child tessera/usbexport/export_child.cpp)
target_compile_options(export_child PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(export_child PRIVATE tessera_usbexport)
add_dependencies(usbexport_tests export_child)
target_compile_definitions(usbexport_tests PRIVATE TESSERA_EXPORT_CHILD="$<TARGET_FILE:export_child>")
