# The USB export service: the export of a generated collection per phase, and the stick
# state (read + compare) of a large stick (built by the 'benches' target, run by bench/run).
add_executable(bench_usb_export usb_export.cpp)
target_compile_options(bench_usb_export PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_usb_export PRIVATE tessera_usbexport tessera_rbwrite)
add_dependencies(benches bench_usb_export)

add_executable(bench_stick_state stick_state.cpp)
target_compile_options(bench_stick_state PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_stick_state PRIVATE tessera_usbexport tessera_rbwrite)
add_dependencies(benches bench_stick_state)
