# The suggestion route, one page of 200 unsorted tracks on a large library with a sound
# index (built by the 'benches' target, run by bench/run).
add_executable(bench_suggest suggest.cpp)
target_compile_options(bench_suggest PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_suggest PRIVATE api http tessera_all)
add_dependencies(benches bench_suggest)
