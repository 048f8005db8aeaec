// quillmarsh-worker: the worker processes of the filing reliability measure. Started
// fresh by the measure with "--worker fiabilite" and its channel on a fixed descriptor;
// sets up no logging, window or server and links no window kit, so that it starts fast.
#include <iostream>
#include <string_view>

#include "tessera/filing/rangement_fiabilite.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--worker" && std::string_view(argv[2]) == tessera::rangement::kWorkerKind) {
    return tessera::rangement::serve_worker(tessera::rangement::kWorkerChannelFd);
  }
  std::cerr << "Processus de travail de la mesure de fiabilité : --worker " << tessera::rangement::kWorkerKind
            << std::endl;
  return 2;
}
