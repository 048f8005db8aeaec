// Accuracy of key and tempo detection on synthesised tracks: every key, major and minor,
// in several timbres, each at its own tempo and concert pitch with a kick on the beat, every
// other one with hi-hats between the beats over a bed of noise.
// usage: keytempo_accuracy WORK_FOLDER [TRACKS_PER_KEY [PEER_SCRIPT]]; with PEER_SCRIPT, node runs it
// on the loops with drums as a peer to compare with (see keytempo_peer.js). Prints the share of exact keys,
// the MIREX weighted key score and the share of tempi within 1 BPM.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tessera/analysis/keydetect.hpp"
#include "tessera/analysis/keytempo_synth.hpp"
#include "base/subprocess.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [TRACKS_PER_KEY]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const int per_key = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  fs::create_directories(folder);
  const auto timbres = keytempo_synth::timbres();

  int tracks = 0, exact = 0, tempo_ok = 0, tempo_octave = 0;
  double weighted = 0.0;
  std::map<std::string, std::pair<int, int>> by_timbre;  // exact, tracks
  std::map<std::string, std::pair<int, int>> tempo_by_kind;  // within 1 BPM, tracks
  const auto start = std::chrono::steady_clock::now();
  for (int key = 0; key < 24; ++key) {
    for (int n = 0; n < per_key; ++n) {
      const int index = key * per_key + n;
      keytempo_synth::Track t;
      t.key = key;
      t.timbre = timbres[static_cast<std::size_t>(key + n * 2 + (key / 12)) % timbres.size()];
      // Tempi spread over 85 to 175 BPM, on whole and fractional values.
      t.bpm = 85.0 + std::fmod(index * 37.7, 90.0);
      t.bpm = std::round(t.bpm * 2.0) / 2.0;
      t.seconds = 45.0;
      t.kick = true;
      // Every other track has hi-hats between the beats over a bed of noise.
      t.busy = n % 2 == 1;
      // Recordings are not all tuned to 440: concert pitches from 434 to 446 Hz.
      t.a4 = 434.0 + (index * 5) % 13;
      const fs::path file = keytempo_synth::write_wav(folder / ("track-" + std::to_string(index) + ".wav"),
                                                      keytempo_synth::render(t), t.rate);
      const auto found = keydetect::detect(file);
      const int found_index = keydetect::key_index(found.camelot);
      const auto bpm = tempo::estimate_bpm(file);
      fs::remove(file);

      ++tracks;
      exact += found_index == key;
      weighted += mirex(key, found_index);
      auto& per = by_timbre[t.timbre.name];
      per.first += found_index == key;
      ++per.second;
      const double got = bpm ? bpm->bpm : 0.0;
      tempo_ok += std::fabs(got - t.bpm) <= 1.0;
      auto& kind = by_timbre[t.busy ? "(busy)" : "(plain)"];
      kind.first += found_index == key;
      ++kind.second;
      auto& tk = tempo_by_kind[t.busy ? "busy" : "plain"];
      tk.first += std::fabs(got - t.bpm) <= 1.0;
      ++tk.second;
      tempo_octave += std::fabs(got - t.bpm) <= 1.0 || std::fabs(got * 2.0 - t.bpm) <= 1.0 ||
                      std::fabs(got / 2.0 - t.bpm) <= 1.0;
      std::printf("%-4s %-4s %-6s %-5s A=%.0f found %-4s %-4s conf %.3f | tempo %6.1f found %6.1f conf %.2f\n",
                  std::string(*keydetect::camelot_of_name(keydetect::key_name(key))).c_str(),
                  keydetect::key_name(key).c_str(), t.timbre.name.c_str(), t.busy ? "busy" : "plain", t.a4, found.camelot.c_str(), found.name.c_str(),
                  found.confidence, t.bpm, got, bpm ? bpm->confidence : 0.0);
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\ntracks                      %d (24 keys x %d, %zu timbres, A=434..446 Hz, 45 s each, %.1f s in all)\n", tracks,
              per_key, timbres.size(), elapsed);
  std::printf("exact key                   %.1f %% (%d of %d)\n", 100.0 * exact / tracks, exact, tracks);
  std::printf("MIREX weighted key score    %.3f\n", weighted / tracks);
  for (const auto& [name, counts] : by_timbre)
    std::printf("  exact key, %-6s          %d of %d\n", name.c_str(), counts.first, counts.second);
  std::printf("tempo within 1 BPM          %.1f %% (%d of %d)\n", 100.0 * tempo_ok / tracks, tempo_ok, tracks);
  for (const auto& [name, counts] : tempo_by_kind)
    std::printf("  tempo within 1 BPM, %-6s %d of %d\n", name.c_str(), counts.first, counts.second);
  std::printf("tempo within 1 BPM, octaves %.1f %% (%d of %d)\n", 100.0 * tempo_octave / tracks, tempo_octave, tracks);

  // Dance-music loops with drums, where the misses that are left show: both modes on one
  // tonic and relative keys with the same chords, as loops centred on their tonic and as
  // bare four-chord loops. The files stay for the peer.
  const fs::path hard = folder / "loops";
  fs::create_directories(hard);
  struct Piece {
    std::string file;
    int key;
    int found;
  };
  std::vector<Piece> pieces, harder;
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (int form = 0; form < 6; ++form) {
      keytempo_synth::Track t;
      const bool minor = form % 2 == 1;
      t.key = tonic + (minor ? 12 : 0);
      t.loop = 1 + form / 2;
      t.timbre = timbres[static_cast<std::size_t>(tonic + form) % timbres.size()];
      t.bpm = 100.0 + (tonic * 7 + form * 11) % 40;
      t.seconds = 40.0;
      t.drums = true;
      t.a4 = 434.0 + (tonic * 5 + form * 3) % 13;
      char name[64];
      std::snprintf(name, sizeof name, "loop-%02d-%d.wav", tonic, form);
      const fs::path file = keytempo_synth::write_wav(hard / name, keytempo_synth::render(t), t.rate);
      pieces.push_back(Piece{name, t.key, keydetect::key_index(keydetect::detect(file).camelot)});
    }
  }
  // Loops that a listener can tell apart where the bare ones above are twins: the tonic
  // chord held twice as long, the bare loop over a tonic pedal in the bass, and I-vi-IV-V
  // against i-iv-VI-V; at other tempi, pitches and lengths, half of them with a kick alone.
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (int form = 0; form < 6; ++form) {
      keytempo_synth::Track t;
      const bool minor = form % 2 == 1;
      t.key = tonic + (minor ? 12 : 0);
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
      const fs::path file = keytempo_synth::write_wav(hard / name, keytempo_synth::render(t), t.rate);
      harder.push_back(Piece{name, t.key, keydetect::key_index(keydetect::detect(file).camelot)});
    }
  }
  // Misses by kind: the other mode on the same tonic, the relative key, anything else.
  // The bare four-chord loops are forms 4 and 5 of the first set: twins, one chord cycle.
  const auto tally = [](const char* who, const std::vector<std::pair<int, int>>& results, bool twins) {
    int right = 0, parallel = 0, relative = 0, other = 0, twins_right = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto [truth, found] = results[i];
      if (found == truth) {
        ++right;
        twins_right += twins && i % 6 >= 4;
      } else if (found >= 0 && found % 12 == truth % 12) {
        ++parallel;
      } else if (found >= 0 && mirex(truth, found) == 0.3) {
        ++relative;
      } else {
        ++other;
      }
    }
    std::printf("%s, %-11s exact %d of %zu; other mode on the tonic %d, relative key %d, other %d",
                twins ? "loops with drums" : "held tonic loops", who, right, results.size(), parallel, relative, other);
    if (twins) std::printf(" (bare twin loops %d of 24)", twins_right);
    std::printf("\n");
  };
  std::vector<std::pair<int, int>> ours, ours_harder;
  for (const auto& p : pieces) ours.emplace_back(p.key, p.found);
  for (const auto& p : harder) ours_harder.emplace_back(p.key, p.found);
  tally("this system", ours, true);
  tally("this system", ours_harder, false);
  if (argc > 3) {
    // The peer reads the same files: one line per file, "<file> <key> <scale>".
    base::subprocess::Options options;
    options.timeout = std::chrono::minutes(10);
    const auto run = base::subprocess::run({"node", argv[3], hard.string()}, options);
    std::map<std::string, int> found;
    std::size_t at = 0;
    while (at < run.out.size()) {
      const auto end = run.out.find('\n', at);
      const std::string line = run.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? run.out.size() : end + 1;
      char file[64], note[8], scale[16];
      if (std::sscanf(line.c_str(), "%63s %7s %15s", file, note, scale) != 3) continue;
      const std::string name = std::string(note) + (std::string(scale) == "minor" ? "m" : "");
      found[file] = keydetect::key_index(keydetect::camelot_of(name));
    }
    if (run.exit_status != 0 || found.size() != pieces.size() + harder.size()) {
      std::fprintf(stderr, "the peer failed (status %d, %zu of %zu files): %s\n", run.exit_status, found.size(),
                   pieces.size() + harder.size(), run.err.c_str());
      return 1;
    }
    std::vector<std::pair<int, int>> theirs, theirs_harder;
    for (const auto& p : pieces) theirs.emplace_back(p.key, found[p.file]);
    for (const auto& p : harder) theirs_harder.emplace_back(p.key, found[p.file]);
    tally("Essentia.js", theirs, true);
    tally("Essentia.js", theirs_harder, false);
    const auto misses = [](const std::vector<Piece>& set, const std::vector<std::pair<int, int>>& a,
                           const std::vector<std::pair<int, int>>& b) {
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (a[i].second != a[i].first || b[i].second != b[i].first) {
          std::printf("  %s truth %-4s this system %-4s Essentia.js %s\n", set[i].file.c_str(),
                      keydetect::key_name(set[i].key).c_str(), keydetect::key_name(a[i].second).c_str(),
                      keydetect::key_name(b[i].second).c_str());
        }
      }
    };
    misses(pieces, ours, theirs);
    misses(harder, ours_harder, theirs_harder);
  } else {
    for (const auto* set : {&pieces, &harder}) {
      for (const auto& p : *set) {
        if (p.found != p.key) {
          std::printf("  %s truth %-4s this system %s\n", p.file.c_str(), keydetect::key_name(p.key).c_str(),
                      keydetect::key_name(p.found).c_str());
        }
      }
    }
  }
  fs::remove_all(hard);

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
  std::printf("tempo at the octave edge (85-90, 165-175 BPM): within 1 BPM %d of %d, read at half %d, at double %d\n",
              edge_ok, edge, edge_half, edge_double);
  return 0;
}
