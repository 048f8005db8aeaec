# The USB stick export and the stick state.
tessera_test(usbexport_tests LABEL stick SOURCES
  tessera/usbexport/usb_writer_test.cpp
  tessera/usbexport/stick_test.cpp
  tessera/usbexport/compare_test.cpp
  tessera/usbexport/volumes_test.cpp
  LIBS rekordbox_fixture)
