# Benchmarks of the collection catalogue and of the collection manager's cached catalogue
# (built by the 'benches' target, run by bench/run).
add_executable(bench_manage manage.cpp)
target_compile_options(bench_manage PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_manage PRIVATE tessera_rbwrite api)
add_dependencies(benches bench_manage)
