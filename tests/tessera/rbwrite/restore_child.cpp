// Restores one backup of a library that the restore's kill test prepared, and dies with
// _exit(9) at the named point, as a crash or a forced quit would stop the program there.
//   restore_child <master.db> <backup folder root> <backup to restore> <point> <normale|corrompue>
// "corrompue" alters one byte of the restored master.db as it is copied, so that the
// comparison fails and the safety backup goes back.
// Exit status: 9 killed at the point, 0 restore returned, 2 refused, 4 other error, 64 bad
// arguments. The key comes from REKORDBOX_MASTER_DB_KEY.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessera/rbwrite/historique.hpp"

namespace fs = std::filesystem;
namespace hq = tessera::historique;

namespace {

// Copies as the system does, then flips one byte in the middle of the copy of `target`.
class Corrupting : public tessera::rbwrite::BackupOps {
 public:
  explicit Corrupting(fs::path target) : target_(std::move(target)) {}
  void copy(const fs::path& source, const fs::path& dest) override {
    BackupOps::copy(source, dest);
    if (source != target_) return;
    std::fstream f(dest, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(dest) / 2);
    f.seekg(middle);
    char c = 0;
    f.get(c);
    f.seekp(middle);
    f.put(static_cast<char>(c ^ 0x5A));
  }

 private:
  fs::path target_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: restore_child <master.db> <backups> <backup> <point> <normale|corrompue>\n");
    return 64;
  }
  const fs::path db = argv[1];
  const fs::path backups = argv[2];
  const fs::path folder = argv[3];
  const auto point = hq::point_from_name(argv[4]);
  const std::string mode = argv[5];
  if (!point || (mode != "normale" && mode != "corrompue")) return 64;

  Corrupting corrupting(folder / db.filename());
  hq::World world;
  world.processes = [] { return std::string(); };
  if (mode == "corrompue") world.backup_ops = &corrupting;
  world.at_point = [&](hq::Point at) {
    if (at == *point) ::_exit(9);
  };
  try {
    hq::restaurer(folder, db, backups, nullptr, false, world);
    return 0;
  } catch (const hq::WriteRefused& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 4;
  }
}
