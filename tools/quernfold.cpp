// quernfold: the Quernfold export's command line: writes the whole rekordbox collection as
// the Quernfold library document ("quernfold [output file]", default
// ~/quernfold-bibliotheque.json) and prints the count and the coverage.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tessera/quernfold_export/quernfold_export.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    return tessera::quernfold_export::main(args, std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "erreur : " << e.what() << "\n";
    return 1;
  }
}
