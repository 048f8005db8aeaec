# The players' device databases of a large stick (built by the 'benches' target, run by bench/run).
add_executable(bench_device_db device_db.cpp)
target_compile_options(bench_device_db PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_device_db PRIVATE zadidevi_rekordbox tessera_rbwrite)
add_dependencies(benches bench_device_db)

add_executable(bench_stick_write stick_write.cpp)
target_compile_options(bench_stick_write PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_stick_write PRIVATE zadidevi_rekordbox tessera_rbwrite)
add_dependencies(benches bench_stick_write)
