// Runs one batch on a library that the kill test prepared, and dies with _exit(9) at the
// named step, as a crash or a forced quit would stop the program there.
//   batch_child <library folder> <backup folder> <step> <verified|refused>
// "verified" plans a batch that passes its verification; "refused" also changes a row
// behind the transaction's back, so that the verification fails and the backup goes back.
// Exit status: 9 killed at the step, 0 batch returned, 2 refused, 3 unverified, 4 other
// error, 64 bad arguments. The key comes from REKORDBOX_MASTER_DB_KEY.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tessera/rbwrite/rbbatch.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace fs = std::filesystem;
namespace rbbatch = tessera::rbbatch;
namespace rbtx = tessera::rbtx;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: batch_child <library> <backups> <step> <verified|refused>\n");
    return 64;
  }
  const fs::path library = argv[1];
  const fs::path backups = argv[2];
  const auto step = rbbatch::step_from_name(argv[3]);
  const std::string mode = argv[4];
  if (!step || (mode != "verified" && mode != "refused")) return 64;

  rbbatch::RunOptions options;
  options.world.processes = [] { return std::string(); };
  options.world.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  options.world.settings = library / "rekordbox3.settings";
  options.world.faults.hook = [&](rbbatch::Step at) {
    if (at == *step) ::_exit(9);
  };

  const fs::path db = library / "master.db";
  const rbbatch::Plan plan = [&](rbtx::Tx& tx) {
    rbtx::Row title;
    title.insert_or_assign("Title", std::string("Titre repris"));
    tx.update("djmdContent", std::string("1"), title);
    rbtx::Row name;
    name.insert_or_assign("Name", std::string("Set repris"));
    tx.update("djmdPlaylist", std::string("10"), name);
    if (mode == "refused") tx.connection().run("UPDATE djmdContent SET Title = 'Dans le dos' WHERE ID = '2'");
    const std::string before = base::fsutil::read_file(library / "masterPlaylists6.xml");
    const std::string after = formats::rekordbox::rbxml::update_node(before, "10", std::nullopt, tx.millis());
    rbbatch::Outcome outcome;
    outcome.report["renommes"] = 2;
    outcome.xml = after;
    outcome.xml_ops = std::vector<tessera::rbdiff::XmlOp>{tessera::rbdiff::xml_op("10", before, after)};
    return outcome;
  };
  try {
    rbbatch::run(rbbatch::kKindPlaylists, plan, db, backups, options);
    return 0;
  } catch (const rbbatch::WriteRefused& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (const rbbatch::Unverified& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 4;
  }
}
