# The mix analysis on generated mixes (built by the 'benches' target, run by bench/run).
add_executable(bench_recognition recognition.cpp)
target_compile_options(bench_recognition PRIVATE ${TESSERA_WARNINGS})
target_include_directories(bench_recognition PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_recognition PRIVATE tessera_recognition)
add_dependencies(benches bench_recognition)
