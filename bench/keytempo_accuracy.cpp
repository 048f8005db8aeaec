// Accuracy of key and tempo detection, set by set, beside Essentia.js's key extractor as a
// peer reading the same files:
// - "synth": synthesised tracks, every key in several timbres, each at its own tempo and
//   concert pitch with a kick on the beat, every other one with hi-hats over a bed of noise;
// - "loops": dance-music loops with drums, both modes on every tonic and relative keys with
//   the same chords (a third of them bare four-chord twins that share one chord cycle);
// - "held": loops a listener can tell apart (the tonic chord held longest, a tonic pedal,
//   I-vi-IV-V against i-iv-VI-V);
// - "rendered-25", "-40", "-60": General MIDI pieces rendered by fluidsynth (chords, bass,
//   arpeggio, drums or none, detuned by a few cents), written by keytempo_pieces.py;
// - the octave edge of the tempo grid (85-90 and 165-175 BPM).
// Each set prints its exact keys, MIREX weighted key score and tempi within 1 BPM for this
// system and exact keys and weighted score for the peer, then a target line: exact keys at
// least the peer's and the floor measured before the last change of the key decision, tempi
// at least their floor. A missed target makes the program exit with status 1.
// usage: keytempo_accuracy WORK_FOLDER [--per-key N] [--peer SCRIPT] [--rendered FOLDER]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/keytempo_synth.hpp"
#include "tessera/analysis/tempo.hpp"

namespace {

namespace fs = std::filesystem;
namespace keydetect = tessera::keydetect;
namespace tempo = tessera::tempo;

// 1.0 the same key, 0.5 a fifth away in the same mode, 0.3 the relative key, 0.2 the
// parallel key, else 0.
double mirex(int truth, int found) {
  if (found < 0) return 0.0;
  if (truth == found) return 1.0;
  const int t = truth % 12, f = found % 12;
  const bool t_minor = truth >= 12, f_minor = found >= 12;
  if (t_minor == f_minor && ((f - t + 12) % 12 == 7 || (f - t + 12) % 12 == 5)) return 0.5;
  if (!t_minor && f_minor && f == (t + 9) % 12) return 0.3;
  if (t_minor && !f_minor && f == (t + 3) % 12) return 0.3;
  if (t_minor != f_minor && t == f) return 0.2;
  return 0.0;
}

struct Piece {
  std::string file;  // name inside the set's folder
  int key = 0;
  double bpm = 0.0;     // 0 when the set does not judge tempo
  std::string note{};   // what the piece is, for the list of misses
  int found = -1;       // this system's key
  double found_bpm = 0.0;
  int peer = -1;        // the peer's key
};

struct Set {
  std::string name;
  fs::path folder;
  std::vector<Piece> pieces;
  bool peer_read = false;
};

// Floors: what this system read before the key decision was last changed (exact keys,
// tempi within 1 BPM). A set may not fall under them.
struct Floor {
  const char* set;
  int exact;
  int tempo;  // -1 when the set's tempo is not judged
};
constexpr Floor kFloors[] = {
    {"synth", 48, 47}, {"loops", 48, -1}, {"twins", 12, -1}, {"held", 71, -1},
    {"rendered-25", 37, 45}, {"rendered-40", 36, 44}, {"rendered-60", 43, 46},
};

void detect_all(Set& set, bool with_tempo) {
  for (auto& p : set.pieces) {
    const fs::path file = set.folder / p.file;
    p.found = keydetect::key_index(keydetect::detect(file).camelot);
    if (with_tempo) {
      const auto bpm = tempo::estimate_bpm(file);
      p.found_bpm = bpm ? bpm->bpm : 0.0;
    }
  }
}

// The peer reads every WAV file of the set's folder: one line per file, "<file> <key> <scale>".
bool run_peer(Set& set, const std::string& script) {
  // Sets may share a folder: the peer reads each folder once.
  static std::map<fs::path, base::subprocess::Result> runs;
  auto known = runs.find(set.folder);
  if (known == runs.end()) {
    base::subprocess::Options options;
    options.timeout = std::chrono::minutes(20);
    known = runs.emplace(set.folder, base::subprocess::run({"node", script, set.folder.string()}, options)).first;
  }
  const auto& run = known->second;
  std::map<std::string, int> found;
  std::istringstream lines(run.out);
  std::string file, note, scale;
  while (lines >> file >> note >> scale) {
    const std::string name = note + (scale == "minor" ? "m" : "");
    found[file] = keydetect::key_index(keydetect::camelot_of(name));
  }
  std::size_t matched = 0;
  for (auto& p : set.pieces) {
    const auto it = found.find(p.file);
    if (it == found.end()) continue;
    p.peer = it->second;
    ++matched;
  }
  if (run.exit_status != 0 || matched != set.pieces.size()) {
    std::fprintf(stderr, "the peer failed on %s (status %d, %zu of %zu files): %s\n", set.name.c_str(),
                 run.exit_status, matched, set.pieces.size(), run.err.c_str());
    return false;
  }
  set.peer_read = true;
  return true;
}

struct Count {
  int exact = 0, parallel = 0, relative = 0, other = 0;
  double weighted = 0.0;
};

Count count(const std::vector<Piece>& pieces, bool peer) {
  Count c;
  for (const auto& p : pieces) {
    const int found = peer ? p.peer : p.found;
    c.weighted += mirex(p.key, found);
    if (found == p.key)
      ++c.exact;
    else if (found >= 0 && found % 12 == p.key % 12)
      ++c.parallel;
    else if (found >= 0 && mirex(p.key, found) == 0.3)
      ++c.relative;
    else
      ++c.other;
  }
  return c;
}

// Prints the set's figures and target line; false when a target is missed.
bool report(const Set& set, bool judge_tempo) {
  const std::size_t n = set.pieces.size();
  const Count ours = count(set.pieces, false);
  int tempo_ok = 0;
  for (const auto& p : set.pieces) tempo_ok += std::fabs(p.found_bpm - p.bpm) <= 1.0;
  std::printf("%-12s this system  exact %2d of %zu, weighted %.3f (other mode on the tonic %d, relative %d, other %d)",
              set.name.c_str(), ours.exact, n, ours.weighted / static_cast<double>(n), ours.parallel, ours.relative,
              ours.other);
  if (judge_tempo) std::printf(", tempo within 1 BPM %d of %zu", tempo_ok, n);
  std::printf("\n");
  std::optional<Count> theirs;
  if (set.peer_read) {
    theirs = count(set.pieces, true);
    std::printf("%-12s Essentia.js  exact %2d of %zu, weighted %.3f (other mode on the tonic %d, relative %d, other %d)\n",
                set.name.c_str(), theirs->exact, n, theirs->weighted / static_cast<double>(n), theirs->parallel,
                theirs->relative, theirs->other);
  }
  for (const auto& p : set.pieces) {
    if (p.found == p.key && (!set.peer_read || p.peer == p.key)) continue;
    std::printf("  %-18s %-28s truth %-4s this system %-4s", p.file.c_str(), p.note.c_str(),
                keydetect::key_name(p.key).c_str(), p.found >= 0 ? keydetect::key_name(p.found).c_str() : "-");
    if (set.peer_read) std::printf(" Essentia.js %s", p.peer >= 0 ? keydetect::key_name(p.peer).c_str() : "-");
    std::printf("\n");
  }
  bool met = true;
  std::string why;
  for (const auto& f : kFloors) {
    if (set.name != f.set) continue;
    if (ours.exact < f.exact) {
      met = false;
      why += " exact keys under the floor of " + std::to_string(f.exact) + ";";
    }
    if (judge_tempo && f.tempo >= 0 && tempo_ok < f.tempo) {
      met = false;
      why += " tempi under the floor of " + std::to_string(f.tempo) + ";";
    }
    std::printf("%-12s target: exact keys >= %d", set.name.c_str(), f.exact);
    if (judge_tempo && f.tempo >= 0) std::printf(", tempo within 1 BPM >= %d", f.tempo);
  }
  if (theirs) {
    std::printf(", exact keys >= Essentia.js's %d", theirs->exact);
    if (ours.exact < theirs->exact) {
      met = false;
      why += " fewer exact keys than Essentia.js;";
    }
  }
  std::printf(": %s%s\n\n", met ? "met" : "MISSED:", why.c_str());
  return met;
}

// The truth of a folder of rendered pieces: "<file.mid> <key> <bpm> <cents> <drums> <framed>"
// per line of pieces.txt; the audio is the WAV file of the same name.
std::vector<Piece> rendered_pieces(const fs::path& folder) {
  std::vector<Piece> pieces;
  std::ifstream in(folder / "pieces.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mid;
    int key = 0, drums = 0, framed = 0;
    double bpm = 0.0, cents = 0.0;
    if (!(fields >> mid >> key >> bpm >> cents >> drums >> framed)) continue;
    char note[64];
    std::snprintf(note, sizeof note, "%.0f BPM %+.0f ct%s%s", bpm, cents, drums ? " drums" : "",
                  framed ? " framed" : "");
    pieces.push_back(Piece{fs::path(mid).replace_extension(".wav").string(), key, bpm, note});
  }
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [--per-key N] [--peer SCRIPT] [--rendered FOLDER]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int per_key = 2;
  std::string peer;
  std::optional<fs::path> rendered;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--per-key")
      per_key = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--peer")
      peer = argv[i + 1];
    else if (flag == "--rendered")
      rendered = argv[i + 1];
  }
  fs::create_directories(folder);
  const auto timbres = keytempo_synth::timbres();
  const auto start = std::chrono::steady_clock::now();
  bool all_met = true;

  // Synthesised tracks: tempi spread over 85 to 175 BPM, on whole and fractional values;
  // every other track has hi-hats between the beats over a bed of noise; concert pitches
  // from 434 to 446 Hz.
  Set synth{"synth", folder / "synth", {}};
  fs::create_directories(synth.folder);
  for (int key = 0; key < 24; ++key) {
    for (int n = 0; n < per_key; ++n) {
      const int index = key * per_key + n;
      keytempo_synth::Track t;
      t.key = key;
      t.timbre = timbres[static_cast<std::size_t>(key + n * 2 + (key / 12)) % timbres.size()];
      t.bpm = std::round((85.0 + std::fmod(index * 37.7, 90.0)) * 2.0) / 2.0;
      t.seconds = 45.0;
      t.kick = true;
      t.busy = n % 2 == 1;
      t.a4 = 434.0 + (index * 5) % 13;
      char name[64], note[64];
      std::snprintf(name, sizeof name, "track-%02d.wav", index);
      std::snprintf(note, sizeof note, "%s %s A=%.0f %.1f BPM", t.timbre.name.c_str(), t.busy ? "busy" : "plain", t.a4,
                    t.bpm);
      keytempo_synth::write_wav(synth.folder / name, keytempo_synth::render(t), t.rate);
      synth.pieces.push_back(Piece{name, key, t.bpm, note});
    }
  }

  // Dance-music loops with drums: both modes on one tonic and relative keys with the same
  // chords, as loops centred on their tonic; and the bare four-chord loops (forms 4 and 5),
  // twins whose minor loop is the major one begun two chords later, one chord cycle: only
  // the chords they open and close on tell them apart, so they are counted as a set of
  // their own.
  Set loops{"loops", folder / "loops", {}};
  Set twins{"twins", loops.folder, {}};
  fs::create_directories(loops.folder);
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (int form = 0; form < 6; ++form) {
      keytempo_synth::Track t;
      t.key = tonic + (form % 2 == 1 ? 12 : 0);
      t.loop = 1 + form / 2;
      t.timbre = timbres[static_cast<std::size_t>(tonic + form) % timbres.size()];
      t.bpm = 100.0 + (tonic * 7 + form * 11) % 40;
      t.seconds = 40.0;
      t.drums = true;
      t.a4 = 434.0 + (tonic * 5 + form * 3) % 13;
      char name[64];
      std::snprintf(name, sizeof name, "loop-%02d-%d.wav", tonic, form);
      keytempo_synth::write_wav(loops.folder / name, keytempo_synth::render(t), t.rate);
      (form >= 4 ? twins : loops).pieces.push_back(Piece{name, t.key, 0.0, "loop " + std::to_string(t.loop)});
    }
  }
  // Loops that a listener can tell apart where the bare ones above are twins: the tonic
  // chord held twice as long, the bare loop over a tonic pedal in the bass, and I-vi-IV-V
  // against i-iv-VI-V; at other tempi, pitches and lengths, half of them with a kick alone.
  Set held{"held", folder / "held", {}};
  fs::create_directories(held.folder);
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (int form = 0; form < 6; ++form) {
      keytempo_synth::Track t;
      t.key = tonic + (form % 2 == 1 ? 12 : 0);
      t.loop = form / 2 == 0 ? 4 : form / 2 == 1 ? 3 : 5;
      t.pedal = form / 2 == 1;
      t.timbre = timbres[static_cast<std::size_t>(tonic * 5 + form + 2) % timbres.size()];
      t.bpm = 96.0 + (tonic * 11 + form * 3) % 36;
      t.seconds = 40.0 + (tonic % 3) * 10.0;
      t.drums = (tonic + form) % 2 == 0;
      t.kick = !t.drums;
      t.busy = (tonic + form) % 3 == 0;
      t.a4 = 436.0 + (tonic * 5 + form * 7) % 11;
      char name[64];
      std::snprintf(name, sizeof name, "held-%02d-%d.wav", tonic, form);
      keytempo_synth::write_wav(held.folder / name, keytempo_synth::render(t), t.rate);
      held.pieces.push_back(Piece{name, t.key, 0.0, t.pedal ? "tonic pedal" : t.loop == 4 ? "tonic held" : "I-vi-IV-V"});
    }
  }

  std::vector<Set> sets;
  sets.push_back(std::move(synth));
  sets.push_back(std::move(loops));
  sets.push_back(std::move(twins));
  sets.push_back(std::move(held));
  if (rendered) {
    for (const char* seconds : {"25", "40", "60"}) {
      Set s{std::string("rendered-") + seconds, *rendered / seconds, rendered_pieces(*rendered / seconds)};
      if (s.pieces.empty()) {
        std::fprintf(stderr, "no rendered pieces in %s\n", s.folder.c_str());
        return 1;
      }
      sets.push_back(std::move(s));
    }
  } else {
    std::printf("(no rendered pieces: the rendered sets are skipped)\n");
  }

  for (auto& s : sets) {
    const bool with_tempo = s.name != "loops" && s.name != "twins" && s.name != "held";
    detect_all(s, with_tempo);
    if (!peer.empty() && !run_peer(s, peer)) return 1;
    all_met = report(s, with_tempo) && all_met;
  }
  for (const char* own : {"synth", "loops", "held"}) fs::remove_all(folder / own);

  // Where the grid meets its own octave: tempi whose half or double is a candidate too.
  int edge = 0, edge_ok = 0, edge_half = 0, edge_double = 0;
  for (double bpm : {85.0, 86.0, 87.0, 87.5, 88.0, 90.0, 165.0, 168.0, 170.0, 171.0, 172.0, 173.0, 174.0, 175.0}) {
    for (int variant = 0; variant < 4; ++variant) {
      keytempo_synth::Track t;
      t.key = (static_cast<int>(bpm) * 7 + variant * 5) % 24;
      t.timbre = timbres[static_cast<std::size_t>(variant) % timbres.size()];
      t.bpm = bpm;
      t.seconds = 40.0;
      t.kick = true;
      t.busy = variant % 2 == 1;
      t.a4 = 440.0;
      const fs::path file = keytempo_synth::write_wav(folder / "edge.wav", keytempo_synth::render(t), t.rate);
      const auto found = tempo::estimate_bpm(file);
      fs::remove(file);
      const double got = found ? found->bpm : 0.0;
      ++edge;
      edge_ok += std::fabs(got - bpm) <= 1.0;
      edge_half += std::fabs(got * 2.0 - bpm) <= 1.0;
      edge_double += std::fabs(got / 2.0 - bpm) <= 1.0;
      std::printf("edge tempo %6.1f %-5s %-6s found %6.1f conf %.2f\n", bpm, t.busy ? "busy" : "plain",
                  t.timbre.name.c_str(), got, found ? found->confidence : 0.0);
    }
  }
  constexpr int kEdgeFloor = 56;
  std::printf("tempo at the octave edge (85-90, 165-175 BPM): within 1 BPM %d of %d, read at half %d, at double %d\n",
              edge_ok, edge, edge_half, edge_double);
  std::printf("octave edge  target: within 1 BPM >= %d: %s\n", kEdgeFloor, edge_ok >= kEdgeFloor ? "met" : "MISSED");
  all_met = all_met && edge_ok >= kEdgeFloor;

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%.1f s in all; every target %s\n", elapsed, all_met ? "met" : "NOT met");
  return all_met ? 0 : 1;
}
