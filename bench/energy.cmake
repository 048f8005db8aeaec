# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_energy energy.cpp)
target_compile_options(bench_energy PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_energy PRIVATE tessera_analysis)
add_dependencies(benches bench_energy)
