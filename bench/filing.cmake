# The filing reliability measure, one thread against worker processes (built by the
# 'benches' target, run by bench/run).
add_executable(bench_filing filing.cpp)
target_compile_options(bench_filing PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_filing PRIVATE tessera_all)
add_dependencies(bench_filing quillmarsh-worker)
add_dependencies(benches bench_filing)
