# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
