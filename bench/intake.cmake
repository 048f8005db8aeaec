# The intake benchmarks (built by the 'benches' target, run by bench/run): a scan job of
# generated tracks on a 20,000-track library, and the waveform route on long files. The
# tracks come from the tests' own generator.
add_executable(bench_intake intake.cpp)
target_compile_options(bench_intake PRIVATE ${TESSERA_WARNINGS})
target_include_directories(bench_intake PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_intake PRIVATE api keytempo_synth)
add_dependencies(benches bench_intake)
