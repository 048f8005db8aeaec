# The kept answers read right after the application's own batch and after another
# program's (built by the 'benches' target, run by bench/run).
add_executable(bench_own_write own_write.cpp)
target_compile_options(bench_own_write PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_own_write PRIVATE api http tessera_all)
add_dependencies(benches bench_own_write)
