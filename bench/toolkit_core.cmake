# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_toolkit_core toolkit_core.cpp)
target_compile_options(bench_toolkit_core PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_toolkit_core PRIVATE zadidevi)
add_dependencies(benches bench_toolkit_core)
