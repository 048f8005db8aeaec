// quernfold: the Quernfold export's command line: writes the whole rekordbox collection as
// the Quernfold library document ("quernfold [output file]", default
// ~/quernfold-bibliotheque.json) and prints the count and the coverage. It reads the
// settings as the application does (the environment, the user's .env, then the one beside
// the application): the database key comes from there.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "tessera/quernfold_export/quernfold_export.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Écrit la collection rekordbox entière en un document JSON de bibliothèque Quernfold.", "quernfold"};
  std::string output;
  app.add_option("fichier", output, "Fichier écrit (par défaut ~/quernfold-bibliotheque.json ; « ~ » : le dossier personnel)");
  CLI11_PARSE(app, argc, argv);

  std::vector<std::string> args{"quernfold"};
  if (!output.empty()) args.push_back(output);
  try {
    base::env::load_settings();
    return tessera::quernfold_export::main(args, std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "erreur : " << e.what() << "\n";
    return 1;
  }
}
