// Accuracy of key and tempo detection, set by set, read the way the scans read a track (the
// enrichment's track audio: its decoders, then the key and the tempo of what they decoded),
// beside Essentia.js's key extractor and Debian's bpm-tools as peers reading the same files:
// - "synth": synthesised tracks, every key in several timbres, each at its own tempo and
//   concert pitch with a kick on the beat, every other one with hi-hats over a bed of noise;
// - "loops": dance-music loops with drums, both modes on every tonic and relative keys with
//   the same chords;
// - "twins-25", "-40", "-60", "-120": bare four-chord loops, twins that share one chord cycle
//   (the minor the major begun two chords later), each cut at those lengths, and the twins
//   kept on one key across the cuts;
// - "held": loops a listener can tell apart (the tonic chord held longest, a tonic pedal,
//   I-vi-IV-V against i-iv-VI-V);
// - "rendered-25", "-40", "-60": General MIDI pieces rendered by fluidsynth (chords, bass,
//   arpeggio, drums or none, detuned by a few cents), written by keytempo_pieces.py;
// - the octave edge of the tempo grid (85-90 and 165-175 BPM);
// - "slow-beats" and "fast-beats": General MIDI beats rendered by fluidsynth (keytempo_pieces.py
//   --beats), 80 to 90 BPM over several bass lines and kits, and half-time beats near 140 with
//   drum and bass from 165 to 175; their tempo alone is judged;
// - "dnb-beats": drum and bass apart from those, other tempi and kits (keytempo_dnb.py), its
//   tempo alone judged;
// - the key sets, "sevenths", "modal", "pedal", "away", "drumintro" and "cadence", each of
//   General MIDI pieces in every key with the concert pitch 15 to 30 cents off, cut at 25,
//   40, 60 and 120 s (the set "<name>-<seconds>"); their keys alone are judged, and per set
//   the pieces that keep one key across their cuts.
// Each key set prints its exact keys and MIREX weighted key score for this system and for
// Essentia.js, then a target line: exact keys at least the peer's and the floor measured at
// the last change of the key decision; each key set of several cuts, the pieces it keeps on
// one key across the cuts, at least the peer's and their floor. Each tempo set prints its
// tempi within 1 BPM for this system and for bpm-tools, then a target line: at least
// bpm-tools' count and the set's floor. A missed target makes the program exit with status 1.
// usage: keytempo_accuracy WORK_FOLDER [--per-key N] [--peer SCRIPT] [--rendered FOLDER] [--beats FOLDER]
//        [--key-sets FOLDER] [--dnb FOLDER] [--tempo-only yes] [--keys-only 1]
// With --tempo-only yes only the sets whose tempo is judged are read, for their tempo alone.
// --keys-only 1 judges the keys alone: no tempo is read, the sets whose tempi alone are judged
// are left out (for a quicker run while the key decision is worked on).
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
#include "tessera/enrichment/estimates.hpp"

namespace {

namespace fs = std::filesystem;
namespace keydetect = tessera::keydetect;
namespace tempo = tessera::tempo;
namespace enrichment = tessera::enrichment;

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
  double peer_bpm = -1.0;  // bpm-tools' tempo, -1 when it gave none
};

struct Set {
  std::string name;
  fs::path folder;
  std::vector<Piece> pieces;
  bool peer_read = false;
  bool keys = true;    // the set's keys are judged
  bool tempi = false;  // the set's tempi are judged
  bool tempo_peer_read = false;
};

// Floors: what this system read when the key decision was last changed (exact keys). A set
// may not fall under them.
struct Floor {
  const char* set;
  int exact;
};
constexpr Floor kFloors[] = {
    {"synth", 48}, {"loops", 48}, {"held", 72},
    {"twins-25", 12}, {"twins-40", 12}, {"twins-60", 12}, {"twins-120", 12},
    {"rendered-25", 44}, {"rendered-40", 42}, {"rendered-60", 46},
    {"sevenths-25", 22}, {"sevenths-40", 23}, {"sevenths-60", 22}, {"sevenths-120", 22},
    {"modal-25", 22}, {"modal-40", 22}, {"modal-60", 22}, {"modal-120", 22},
    {"pedal-25", 24}, {"pedal-40", 24}, {"pedal-60", 24}, {"pedal-120", 24},
    {"away-25", 24}, {"away-40", 24}, {"away-60", 24}, {"away-120", 24},
    {"drumintro-25", 18}, {"drumintro-40", 22}, {"drumintro-60", 22}, {"drumintro-120", 22},
    {"cadence-25", 23}, {"cadence-40", 23}, {"cadence-60", 23}, {"cadence-120", 23},
};

// The key sets, the lengths their pieces are cut at, and the floor of the pieces that keep
// one key across the cuts.
constexpr const char* kKeySetCuts[] = {"25", "40", "60", "120"};
struct StableFloor {
  const char* set;
  int stable;
};
constexpr StableFloor kKeySets[] = {
    {"sevenths", 22}, {"modal", 24}, {"pedal", 24}, {"away", 24}, {"drumintro", 18}, {"cadence", 24},
};
// The synthesised sets cut at those lengths: their line of pieces kept on one key, outside
// the key sets' totals.
constexpr StableFloor kSynthCutSets[] = {{"twins", 24}};

// Every file is read as a scan reads it: one track audio per file, whose decoders and
// estimates are the scans' own.
void detect_all(Set& set) {
  const auto model = keydetect::load_model();
  for (auto& p : set.pieces) {
    enrichment::TrackAudio audio(set.folder / p.file);
    if (set.keys) p.found = keydetect::key_index(audio.key(model).camelot);
    if (set.tempi) {
      const auto bpm = audio.tempo();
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

// Prints the set's key figures and target line; false when a target is missed.
bool report(const Set& set) {
  const std::size_t n = set.pieces.size();
  const Count ours = count(set.pieces, false);
  std::printf("%-12s this system  exact %2d of %zu, weighted %.3f (other mode on the tonic %d, relative %d, other %d)\n",
              set.name.c_str(), ours.exact, n, ours.weighted / static_cast<double>(n), ours.parallel, ours.relative,
              ours.other);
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
    std::printf("%-12s target: exact keys >= %d", set.name.c_str(), f.exact);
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
    std::string what;
    fields >> what;  // the beats' kit and bass line
    char note[96];
    std::snprintf(note, sizeof note, "%.1f BPM %+.0f ct%s%s %s", bpm, cents, drums ? " drums" : "",
                  framed ? " framed" : "", what.c_str());
    pieces.push_back(Piece{fs::path(mid).replace_extension(".wav").string(), key, bpm, note});
  }
  return pieces;
}


// ---- Tempo --------------------------------------------------------------------------------

// Floors of the tempo sets: tempi within 1 BPM that this system reads since the kick envelope
// keeps to the kick's body, under 120 Hz (before it: dnb beats 15; before the band under the
// hats told drum and bass read at its half whose kick strikes every slow beat: dnb beats 14;
// before the kick told those whose snare strikes every slow beat: fast beats 17, dnb
// beats 8; before the snare told a slow beat from its double, as the scans read them: synth
// 47, rendered 45, 44 and 46, octave edge 48, slow beats 22, fast beats 16). A set may not
// fall under them, nor under bpm-tools' count.
struct TempoFloor {
  const char* set;
  int within;
};
constexpr TempoFloor kTempoFloors[] = {
    {"synth", 48},       {"rendered-25", 48}, {"rendered-40", 48}, {"rendered-60", 48},
    {"octave-edge", 56}, {"slow-beats", 48},  {"fast-beats", 24}, {"dnb-beats", 16},
};

// bpm-tools' tempo of a file: ffmpeg decodes it to what `bpm` reads (mono 32-bit floats at
// 44100 Hz) and `bpm` reads it over the range this system reports (78 to 175 BPM), so that
// both answer the same question. -1 when it answers nothing.
double bpm_tools(const fs::path& file) {
  base::subprocess::Options options;
  options.timeout = std::chrono::minutes(5);
  const auto raw = base::subprocess::run(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-ac", "1", "-ar", "44100", "-f", "f32le", "-"},
      options);
  if (raw.exit_status != 0 || raw.out.empty()) return -1.0;
  options.input = raw.out;
  const auto read = base::subprocess::run({"bpm", "-m", "78", "-x", "175"}, options);
  if (read.exit_status != 0) return -1.0;
  try {
    return std::stod(read.out);
  } catch (const std::exception&) {
    return -1.0;
  }
}

void run_tempo_peer(Set& set) {
  for (auto& p : set.pieces) p.peer_bpm = bpm_tools(set.folder / p.file);
  set.tempo_peer_read = true;
}

// Prints the set's tempo figures, its misses and its target line; false when a target is
// missed.
bool tempo_report(const Set& set) {
  const std::size_t n = set.pieces.size();
  int ours = 0, theirs = 0, half = 0, twice = 0;
  for (const auto& p : set.pieces) {
    ours += std::fabs(p.found_bpm - p.bpm) <= 1.0;
    theirs += std::fabs(p.peer_bpm - p.bpm) <= 1.0;
    half += std::fabs(2.0 * p.found_bpm - p.bpm) <= 1.0;
    twice += std::fabs(p.found_bpm - 2.0 * p.bpm) <= 1.0;
  }
  std::printf("%-12s this system  tempo within 1 BPM %2d of %zu (read at half %d, at double %d)\n", set.name.c_str(),
              ours, n, half, twice);
  if (set.tempo_peer_read)
    std::printf("%-12s bpm-tools    tempo within 1 BPM %2d of %zu\n", set.name.c_str(), theirs, n);
  for (const auto& p : set.pieces) {
    const bool mine = std::fabs(p.found_bpm - p.bpm) <= 1.0;
    const bool peer = std::fabs(p.peer_bpm - p.bpm) <= 1.0;
    if (mine && (!set.tempo_peer_read || peer)) continue;
    std::printf("  %-18s %-44s this system %6.1f", p.file.c_str(), p.note.c_str(), p.found_bpm);
    if (set.tempo_peer_read) std::printf(" bpm-tools %6.1f", p.peer_bpm);
    std::printf("\n");
  }
  bool met = true;
  std::string why;
  std::printf("%-12s target: tempo within 1 BPM", set.name.c_str());
  for (const auto& f : kTempoFloors) {
    if (set.name != f.set) continue;
    std::printf(" >= %d", f.within);
    if (ours < f.within) {
      met = false;
      why += " under the floor of " + std::to_string(f.within) + ";";
    }
  }
  if (set.tempo_peer_read) {
    std::printf(", >= bpm-tools' %d", theirs);
    if (ours < theirs) {
      met = false;
      why += " fewer than bpm-tools;";
    }
  }
  std::printf(": %s%s\n\n", met ? "met" : "MISSED:", why.c_str());
  return met;
}

// Where the grid meets its own octave: synthesised tracks at tempi whose half or double is a
// candidate too, a kick on every beat, every other one with hi-hats between the beats.
Set octave_edge(const fs::path& work, const std::vector<keytempo_synth::Timbre>& timbres) {
  Set edge{"octave-edge", work / "edge", {}};
  edge.keys = false;
  edge.tempi = true;
  fs::create_directories(edge.folder);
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
      char name[64], note[64];
      std::snprintf(name, sizeof name, "edge-%05.1f-%d.wav", bpm, variant);
      std::snprintf(note, sizeof note, "%.1f BPM %s %s", bpm, t.busy ? "busy" : "plain", t.timbre.name.c_str());
      keytempo_synth::write_wav(edge.folder / name, keytempo_synth::render(t), t.rate);
      edge.pieces.push_back(Piece{name, t.key, bpm, note});
    }
  }
  return edge;
}

// The rendered beats of `folder` (keytempo_pieces.py --beats), whose tempi alone are judged.
std::vector<Set> beat_sets(const fs::path& folder) {
  std::vector<Set> sets;
  for (const char* kind : {"slow", "fast"}) {
    Set s{std::string(kind) + "-beats", folder / kind, rendered_pieces(folder / kind)};
    s.keys = false;
    s.tempi = true;
    sets.push_back(std::move(s));
  }
  return sets;
}

// Adds the rendered beats of `beats` and the drum and bass pieces of `dnb` (keytempo_dnb.py)
// to `sets`, each when given; false when a folder holds none.
bool add_beat_sets(const std::optional<fs::path>& beats, const std::optional<fs::path>& dnb, std::vector<Set>& sets) {
  std::vector<Set> found;
  if (beats)
    found = beat_sets(*beats);
  else
    std::printf("(no rendered beats: the beat sets are skipped)\n");
  if (dnb) {
    Set s{"dnb-beats", *dnb, rendered_pieces(*dnb)};
    s.keys = false;
    s.tempi = true;
    found.push_back(std::move(s));
  }
  for (auto& s : found) {
    if (s.pieces.empty()) {
      std::fprintf(stderr, "no rendered beats in %s\n", s.folder.c_str());
      return false;
    }
    sets.push_back(std::move(s));
  }
  return true;
}

// ---- Key sets ---------------------------------------------------------------------------

// The truth of a key set: "<file.mid> <key> <bpm> <cents> <drums> <form...>" per line of
// pieces.txt; the audio of each cut is <seconds>/<file>.wav.
std::vector<Piece> key_set_pieces(const fs::path& folder) {
  std::vector<Piece> pieces;
  std::ifstream in(folder / "pieces.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mid, form;
    int key = 0, drums = 0;
    double bpm = 0.0, cents = 0.0;
    if (!(fields >> mid >> key >> bpm >> cents >> drums)) continue;
    std::getline(fields >> std::ws, form);
    char note[96];
    std::snprintf(note, sizeof note, "%s, %.0f BPM %+.0f ct%s", form.c_str(), bpm, cents, drums ? " drums" : "");
    pieces.push_back(Piece{fs::path(mid).replace_extension(".wav").string(), key, bpm, note});
  }
  return pieces;
}

// How many of a set's pieces keep one key across their cuts (`cuts` holds the set once per
// length, the pieces in the same order), and how many keep the right one.
struct Kept {
  int one = 0, right = 0;
};
Kept kept_across(const std::vector<const Set*>& cuts, bool peer) {
  Kept k;
  for (std::size_t i = 0; i < cuts.front()->pieces.size(); ++i) {
    const auto key_of = [&](const Set* s) { return peer ? s->pieces[i].peer : s->pieces[i].found; };
    const int first = key_of(cuts.front());
    const bool one = std::all_of(cuts.begin(), cuts.end(), [&](const Set* s) { return key_of(s) == first; });
    k.one += one;
    k.right += one && first == cuts.front()->pieces[i].key;
  }
  return k;
}

// Prints the line of the pieces kept on one key across their cuts and its target; false
// when it is missed.
bool report_kept(const StableFloor& floor, const std::vector<const Set*>& cuts) {
  const std::size_t n = cuts.front()->pieces.size();
  const Kept ours = kept_across(cuts, false);
  std::printf("%-12s this system  one key across the cuts %2d of %zu (the right one %d)\n", floor.set, ours.one, n,
              ours.right);
  const bool peer = std::all_of(cuts.begin(), cuts.end(), [](const Set* s) { return s->peer_read; });
  std::optional<Kept> theirs;
  if (peer) {
    theirs = kept_across(cuts, true);
    std::printf("%-12s Essentia.js  one key across the cuts %2d of %zu (the right one %d)\n", floor.set, theirs->one,
                n, theirs->right);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& p = cuts.front()->pieces[i];
    bool moved = false;
    for (const Set* s : cuts) moved = moved || s->pieces[i].found != p.found;
    if (!moved) continue;
    std::printf("  %-18s %-40s truth %-4s this system", p.file.c_str(), p.note.c_str(), keydetect::key_name(p.key).c_str());
    for (const Set* s : cuts)
      std::printf(" %s", s->pieces[i].found >= 0 ? keydetect::key_name(s->pieces[i].found).c_str() : "-");
    std::printf("\n");
  }
  const bool met = ours.one >= floor.stable && (!theirs || ours.one >= theirs->one);
  std::printf("%-12s target: one key across the cuts >= %d", floor.set, floor.stable);
  if (theirs) std::printf(", >= Essentia.js's %d", theirs->one);
  std::printf(": %s\n\n", met ? "met" : "MISSED");
  return met;
}

// Adds the key sets found under `folder` (one set per set and cut) to `sets`; false when a
// set is missing or empty.
bool add_key_sets(const fs::path& folder, std::vector<Set>& sets) {
  for (const auto& k : kKeySets) {
    const auto pieces = key_set_pieces(folder / k.set);
    if (pieces.empty()) {
      std::fprintf(stderr, "no key set pieces in %s\n", (folder / k.set).c_str());
      return false;
    }
    for (const char* seconds : kKeySetCuts)
      sets.push_back(Set{std::string(k.set) + "-" + seconds, folder / k.set / seconds, pieces});
  }
  return true;
}

// The lines of the pieces kept across the cuts, and the key sets' totals per cut; false
// when a target is missed.
bool report_key_sets(const std::vector<Set>& sets) {
  bool met = true;
  std::map<std::string, std::vector<const Set*>> by_set;
  for (const auto& s : sets)
    for (const auto& k : kKeySets)
      if (s.name.rfind(std::string(k.set) + "-", 0) == 0) by_set[k.set].push_back(&s);
  for (const auto& k : kKeySets)
    if (const auto it = by_set.find(k.set); it != by_set.end()) met = report_kept(k, it->second) && met;
  for (const auto& k : kSynthCutSets) {
    std::vector<const Set*> cuts;
    for (const auto& s : sets)
      if (s.name.rfind(std::string(k.set) + "-", 0) == 0) cuts.push_back(&s);
    if (!cuts.empty()) met = report_kept(k, cuts) && met;
  }
  for (std::size_t cut = 0; cut < std::size(kKeySetCuts); ++cut) {
    int n = 0, ours = 0, theirs = 0;
    double weighted = 0.0;
    bool peer = true;
    for (const auto& [name, cuts] : by_set) {
      const Set& s = *cuts[cut];
      const Count c = count(s.pieces, false);
      n += static_cast<int>(s.pieces.size());
      ours += c.exact;
      weighted += c.weighted;
      peer = peer && s.peer_read;
      if (s.peer_read) theirs += count(s.pieces, true).exact;
    }
    if (n == 0) continue;
    std::printf("key sets at %3s s: this system exact %3d of %d, weighted %.3f", kKeySetCuts[cut], ours, n,
                weighted / n);
    if (peer) std::printf("; Essentia.js exact %3d", theirs);
    std::printf("\n");
  }
  std::printf("\n");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s WORK_FOLDER [--per-key N] [--peer SCRIPT] [--rendered FOLDER] [--beats FOLDER]"
                 " [--key-sets FOLDER] [--dnb FOLDER] [--tempo-only yes] [--keys-only 1]\n",
                 argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int per_key = 2;
  std::string peer;
  std::optional<fs::path> rendered, beats, dnb, key_sets;
  bool tempo_only = false;
  bool keys_only = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--per-key")
      per_key = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--peer")
      peer = argv[i + 1];
    else if (flag == "--rendered")
      rendered = argv[i + 1];
    else if (flag == "--beats")
      beats = argv[i + 1];
    else if (flag == "--key-sets")
      key_sets = argv[i + 1];
    else if (flag == "--dnb")
      dnb = argv[i + 1];
    else if (flag == "--tempo-only")
      tempo_only = std::string(argv[i + 1]) == "yes";
    else if (flag == "--keys-only")
      keys_only = std::string(argv[i + 1]) == "1";
  }
  if (tempo_only) {  // the tempo sets alone: no key set, no key peer
    peer.clear();
    key_sets.reset();
  }
  fs::create_directories(folder);
  const auto timbres = keytempo_synth::timbres();
  const auto start = std::chrono::steady_clock::now();
  bool all_met = true;

  // Synthesised tracks: tempi spread over 85 to 175 BPM, on whole and fractional values;
  // every other track has hi-hats between the beats over a bed of noise; concert pitches
  // from 434 to 446 Hz.
  Set synth{"synth", folder / "synth", {}};
  synth.tempi = true;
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
  // the chords they open and close on tell them apart, so they are counted as sets of their
  // own, each twin cut at the key sets' lengths, to show which readings hang on where a cut
  // ends.
  Set loops{"loops", folder / "loops", {}};
  std::vector<Piece> twins;
  fs::create_directories(loops.folder);
  for (const char* seconds : kKeySetCuts) fs::create_directories(folder / "twins" / seconds);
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
      const Piece piece{name, t.key, 0.0, "loop " + std::to_string(t.loop)};
      if (form < 4) {
        keytempo_synth::write_wav(loops.folder / name, keytempo_synth::render(t), t.rate);
        loops.pieces.push_back(piece);
        continue;
      }
      std::vector<double> lengths;
      for (const char* seconds : kKeySetCuts) lengths.push_back(std::stod(seconds));
      const auto cuts = keytempo_synth::render_cuts(t, lengths);
      for (std::size_t c = 0; c < cuts.size(); ++c)
        keytempo_synth::write_wav(folder / "twins" / kKeySetCuts[c] / name, cuts[c], t.rate);
      twins.push_back(piece);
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
  for (const char* seconds : kKeySetCuts)
    sets.push_back(Set{std::string("twins-") + seconds, folder / "twins" / seconds, twins});
  sets.push_back(std::move(held));
  if (rendered) {
    for (const char* seconds : {"25", "40", "60"}) {
      Set s{std::string("rendered-") + seconds, *rendered / seconds, rendered_pieces(*rendered / seconds)};
      s.tempi = true;
      if (s.pieces.empty()) {
        std::fprintf(stderr, "no rendered pieces in %s\n", s.folder.c_str());
        return 1;
      }
      sets.push_back(std::move(s));
    }
  } else {
    std::printf("(no rendered pieces: the rendered sets are skipped)\n");
  }
  if (key_sets) {
    if (!add_key_sets(*key_sets, sets)) return 1;
  } else {
    std::printf("(no key sets: they are skipped)\n");
  }

  if (!keys_only) sets.push_back(octave_edge(folder, timbres));
  if (keys_only) {
    for (auto& s : sets) s.tempi = false;
  } else if (!add_beat_sets(beats, dnb, sets)) {
    return 1;
  }
  if (tempo_only) {
    std::erase_if(sets, [](const Set& s) { return !s.tempi; });
    for (auto& s : sets) s.keys = false;
  }
  const bool tempo_peer = !keys_only && base::subprocess::find_on_path("bpm").has_value();
  if (!tempo_peer && !keys_only) std::printf("(bpm-tools' bpm not found: the tempi are read by this system alone)\n");

  for (auto& s : sets) {
    detect_all(s);
    if (s.keys) {
      if (!peer.empty() && !run_peer(s, peer)) return 1;
      all_met = report(s) && all_met;
    }
    if (s.tempi) {
      if (tempo_peer) run_tempo_peer(s);
      all_met = tempo_report(s) && all_met;
    }
  }
  all_met = report_key_sets(sets) && all_met;
  for (const char* own : {"synth", "loops", "twins", "held", "edge"}) fs::remove_all(folder / own);

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%.1f s in all; every target %s\n", elapsed, all_met ? "met" : "NOT met");
  return all_met ? 0 : 1;
}
