# The players' device databases of a large stick (built by the 'benches' target, run by bench/run).
add_executable(bench_device_db device_db.cpp)
target_compile_options(bench_device_db PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_device_db PRIVATE zadidevi_rekordbox tessera_rbwrite)
add_dependencies(benches bench_device_db)
