# The collection insights: duplicate groups, the advisor's pass and the health checkup
# (built by the 'benches' target, run by bench/run).
add_executable(bench_insights insights.cpp)
target_compile_options(bench_insights PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_insights PRIVATE tessera_insights tessera_rbwrite)
add_dependencies(benches bench_insights)
