# The USB stick export and the stick state.
tessera_test(usbexport_tests LABEL stick SOURCES
  tessera/usbexport/usb_writer_test.cpp
  tessera/usbexport/stick_test.cpp
  tessera/usbexport/compare_test.cpp
  tessera/usbexport/volumes_test.cpp
  LIBS rekordbox_fixture)
# The stick-state route over HTTP.
tessera_test(usb_state_api_tests LABEL stick SOURCES
  api/manage_usb_test.cpp
  LIBS rekordbox_fixture httplib_headers)
# The USB stick export from the window, in the headless window with scripted dialogs.
tessera_test(usb_window_tests LABEL stick SOURCES
  desktop/usb_export_test.cpp)
