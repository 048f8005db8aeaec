# Benchmarks of set ordering (built by the 'benches' target, run by bench/run).
add_executable(bench_transitions transitions.cpp)
target_compile_options(bench_transitions PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_transitions PRIVATE tessera_sets tessera_sound tessera_rbwrite)
add_dependencies(benches bench_transitions)
