# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_energy_mik energy_mik.cpp)
target_compile_options(bench_energy_mik PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_energy_mik PRIVATE tessera_analysis)
add_dependencies(benches bench_energy_mik)
