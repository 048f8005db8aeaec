// energie (energy): the energy store's command line: estimates the pending tracks of the
// rekordbox collection ("calculer [--limite N]") or counts the comment rewrites of the
// stored estimates ("propositions"). It reads the settings as the application does (the
// environment, the user's .env, then the one beside the application): the database key
// comes from there.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tessera/analysis/energy_store.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return tessera::energy_store::main(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "erreur : " << e.what() << "\n";
    return 1;
  }
}
