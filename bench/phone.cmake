# The phone sync's rows of a large library (built by the 'benches' target, run by bench/run).
add_executable(bench_phone phone.cpp)
target_compile_options(bench_phone PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_phone PRIVATE tessera_collection_mobile)
add_dependencies(benches bench_phone)
