// Writes estimates into a store file from a process of its own, as the command line does
// beside the running application: energy_store_writer <store> <path prefix> <count>.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "tessera/analysis/energy_store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: energy_store_writer STORE PREFIX COUNT\n";
    return 2;
  }
  const std::filesystem::path store = argv[1];
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  auto model = std::make_shared<tessera::energy_mik::Model>();
  model->doc = {{"kind", "krr"}, {"trained_on", {{"tracks", 3}}}};
  const tessera::energy_store::Estimator fixed = [](const std::filesystem::path&, double,
                                                    std::shared_ptr<const tessera::energy_mik::Model>) {
    tessera::energy_mik::Estimate e;
    e.energy = 6;
    e.value = 6.2;
    e.low = 5;
    e.high = 7;
    return e;
  };
  for (int i = 0; i < count; ++i) {
    tessera::energy_store::Json track = {{"id", i + 1}, {"path", prefix + std::to_string(i) + ".mp3"}, {"bpm", 124.0}};
    tessera::energy_store::compute(track, model, store, fixed);
  }
  return 0;
}
