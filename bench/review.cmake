# The playlist profile card of a large playlist (built by the 'benches' target, run by
# bench/run).
add_executable(bench_review review.cpp)
target_compile_options(bench_review PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_review PRIVATE tessera_review)
add_dependencies(benches bench_review)
