// Writes a few device databases made by our writer as the device-database fuzzer's
// starting corpus: an empty export, one with every row kind over several pages, and an
// exportExt.pdb with tags. Usage: device_db_seeds OUT_FOLDER.
#include <fstream>
#include <string>

#include "zadidevi/rekordbox/pdb.hpp"

namespace pdb = zadidevi::rekordbox::pdb;

namespace {

void save(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out = argv[1];
  pdb::Pdb empty;
  empty.export_date = "2025-01-01";
  save(out + "/empty.pdb", pdb::write_pdb(empty));

  pdb::Pdb full = empty;
  full.device_name = "Clé";
  full.artists = {{1, "Âme"}, {2, std::string(150, 'a')}};
  full.albums = {{1, 1, "Album"}};
  full.genres = {{1, "House"}};
  full.labels = {{1, "Label"}};
  full.keys = {{1, "Am"}};
  full.artwork = {{1, "/PIONEER/Artwork/00001/a1.jpg"}};
  for (std::uint32_t id = 1; id <= 40; ++id) {
    pdb::TrackRow t;
    t.id = id;
    t.title = "Titre " + std::to_string(id);
    t.file_path = "/Contents/" + std::to_string(id) + ".mp3";
    t.analyze_path = "/PIONEER/USBANLZ/P001/00000001/ANLZ0000.DAT";
    t.isrc = id % 2 ? "FRXXX0000001" : "";
    t.artist_id = 1;
    full.tracks.push_back(t);
  }
  full.playlists = {{1, 0, 0, "Dossier", true, {}}, {2, 1, 0, "Liste", false, {1, 2, 3, 2}}};
  save(out + "/full.pdb", pdb::write_pdb(full));

  pdb::PdbExt ext;
  ext.master_db_id = 7;
  ext.tags = {{1, 0, 0, true, "Genre"}, {100, 1, 0, false, "Techno"}};
  ext.tag_tracks = {{1, 100}};
  save(out + "/ext.pdb", pdb::write_pdb_ext(ext));
  return 0;
}
