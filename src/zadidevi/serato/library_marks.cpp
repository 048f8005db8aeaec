// Serato's markers and grid to and from the model's cues and tempo markers.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/rounding.hpp"
#include "zadidevi/colours.hpp"
#include "zadidevi/serato/library.hpp"

namespace zadidevi::serato {

namespace {

// Markers hold whole milliseconds; ties go to the even number, so 2.5 becomes 2 and 3.5 becomes 4.
std::int64_t rounded(double ms) { return base::round_half_even(ms); }

// "fade_in" -> "Fade_In": the first letter of each run of letters upper-cased.
std::string title_case(std::string_view text) {
  std::string out;
  bool in_word = false;
  for (char c : text) {
    // The cast is required: std::isalpha is undefined for negative values, which bytes beyond
    // ASCII can have as plain char.
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter)
      out.push_back(static_cast<char>(in_word ? std::tolower(static_cast<unsigned char>(c))
                                              : std::toupper(static_cast<unsigned char>(c))));
    else
      out.push_back(c);
    in_word = letter;
  }
  return out;
}

// Keeps the low 24 bits, so 0x01FF0000 gives 0xFF0000.
int colour_of(std::int64_t stored) { return static_cast<int>(stored & 0xFFFFFF); }

}  // namespace

std::vector<Cue> cues_from_serato(const Markers2& markers) {
  std::vector<Cue> cues;
  for (const SeratoCue& c : markers.cues) {
    Cue cue(CueRole::CUE, static_cast<double>(c.position_ms));
    cue.slot = static_cast<int>(c.index);
    cue.name = c.name;
    cue.colour = colours::serato_cue_to_display(colour_of(c.colour));
    cues.push_back(std::move(cue));
  }
  std::vector<const SeratoLoop*> loops;
  for (const SeratoLoop& l : markers.loops) loops.push_back(&l);
  // Sorts pointers, so the caller's markers keep their order; loops with equal index stay in
  // stored order.
  std::stable_sort(loops.begin(), loops.end(), [](const SeratoLoop* a, const SeratoLoop* b) { return a->index < b->index; });
  for (const SeratoLoop* l : loops) {
    // A loop from 5000 to 5000 ms is left out. Those kept get no slot, which markers_for_track
    // reads as "saved loop only".
    if (l->end_ms <= l->start_ms) continue;
    Cue loop(CueRole::LOOP, static_cast<double>(l->start_ms), static_cast<double>(l->end_ms));
    loop.name = l->name;
    loop.locked = l->locked;
    cues.push_back(std::move(loop));
  }
  return cues;
}

std::vector<TempoMarker> grid_from_serato(const std::vector<GridMarker>& markers) {
  std::vector<TempoMarker> out;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const GridMarker& m = markers[i];
    const double position = m.position_s * 1000.0;
    double tempo = 0.0;
    if (m.bpm) {
      tempo = *m.bpm;
    } else {
      // The last marker has no successor to measure against, so without a tempo of its own it is
      // dropped.
      if (i + 1 >= markers.size()) continue;
      const double next = markers[i + 1].position_s * 1000.0;
      if (next == 0.0 || !(next > position) || !m.beats_to_next || *m.beats_to_next == 0) continue;
      // 16 beats over 8000 ms give 16 * 60000 / 8000 = 120 BPM. The test above guarantees a
      // positive gap to divide by.
      tempo = static_cast<double>(*m.beats_to_next) * 60000.0 / (next - position);
    }
    if (tempo > 0.0) out.emplace_back(position, tempo, 1);
  }
  return out;
}

// Nothing is clamped, so moving by `ms` and then by `-ms` leads back to the start, apart from
// floating-point rounding.
void move_track(Track& track, double ms) {
  for (Cue& cue : track.cues) {
    cue.position_ms += ms;
    if (cue.end_ms) *cue.end_ms += ms;
  }
  for (TempoMarker& marker : track.grid) marker.position_ms += ms;
}

Track moved_track(const Track& track, double ms) {
  Track copy = track;
  move_track(copy, ms);
  return copy;
}

// Fills the slots in passes: cues that name a free slot get it first, then the others may take
// what is left in order of time, and loops go to their own list of saved loops.
std::pair<Markers2, std::vector<std::string>> markers_for_track(const Track& track, const SeratoWriteOptions& options) {
  Markers2 markers;
  markers.bpm_locked = track.bpm_locked;
  if (track.colour) markers.track_colour = colours::serato_track_from_display(track.colour);

  std::vector<const Cue*> sorted;
  for (const Cue& cue : track.cues) sorted.push_back(&cue);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Cue* a, const Cue* b) {
    // False sorts before true, so cues with a slot come first, by slot and then by position. Of
    // two cues asking for the same slot, the earlier one therefore gets it.
    auto key = [](const Cue* c) { return std::make_tuple(!c->slot.has_value(), c->slot.value_or(0), c->position_ms); };
    return key(a) < key(b);
  });

  std::set<int> used;
  std::vector<const Cue*> loops;
  std::vector<const Cue*> left_over;
  for (const Cue* cue : sorted) {
    if (cue->role == CueRole::LOOP) {
      loops.push_back(cue);
      // A loop with a slot goes on and may also become a hot cue at its start; one without a slot
      // is only a saved loop.
      if (!cue->slot) continue;
    }
    if (cue->slot && *cue->slot < options.max_hot_cues && !used.count(*cue->slot)) {
      used.insert(*cue->slot);
      markers.cues.push_back(SeratoCue{*cue->slot, rounded(cue->position_ms),
                                       colours::serato_cue_from_display(cue->colour, *cue->slot), cue->name});
    } else if (cue->role != CueRole::LOOP) {
      // Reached without a slot, with one already taken, or with one at or above `max_hot_cues`.
      // Loops are not left over, since they are already in their own list.
      left_over.push_back(cue);
    }
  }

  if (options.memory_cues_to_hot_cues) {
    std::vector<int> free_slots;
    for (int slot = 0; slot < options.max_hot_cues; ++slot)
      if (!used.count(slot)) free_slots.push_back(slot);
    std::stable_sort(left_over.begin(), left_over.end(),
                     [](const Cue* a, const Cue* b) { return a->position_ms < b->position_ms; });
    std::vector<const Cue*> remaining;
    std::size_t next_free = 0;
    for (std::size_t i = 0; i < left_over.size(); ++i) {
      const Cue* cue = left_over[i];
      // Compares with everything placed so far, including cues added by this loop. Next to a cue
      // at 1000 ms, one at 1004 is dropped without a note, while one at 1005 is kept.
      const bool duplicate = std::any_of(markers.cues.begin(), markers.cues.end(), [&](const SeratoCue& placed) {
        return std::abs(static_cast<double>(placed.position_ms) - cue->position_ms) < DUPLICATE_MS;
      });
      if (duplicate) continue;
      if (next_free == free_slots.size()) {
        // Once the slots run out, this cue and all later ones go into the note below.
        remaining.insert(remaining.end(), left_over.begin() + static_cast<std::ptrdiff_t>(i), left_over.end());
        break;
      }
      const int slot = free_slots[next_free++];
      std::string name = cue->name;
      // An unnamed cue with a special role is named after it, so the role stays visible in Serato.
      if (name.empty() && cue->role != CueRole::CUE) name = title_case(to_string(cue->role));
      markers.cues.push_back(
          SeratoCue{slot, rounded(cue->position_ms), colours::serato_cue_from_display(cue->colour, slot), name});
    }
    left_over = std::move(remaining);
  }

  std::vector<std::string> notes;
  if (!left_over.empty()) notes.push_back(std::to_string(left_over.size()) + " cue(s) had no free Serato hot cue slot");

  // By position, so the earliest eight loops are kept, numbered from 0; with ten loops the note
  // reports two.
  std::stable_sort(loops.begin(), loops.end(), [](const Cue* a, const Cue* b) { return a->position_ms < b->position_ms; });
  for (std::size_t i = 0; i < loops.size() && i < static_cast<std::size_t>(MAX_SAVED_LOOPS); ++i) {
    const Cue* loop = loops[i];
    // A missing or zero end falls back to the start, which gives a loop of no length.
    const double end = loop->end_ms && *loop->end_ms != 0.0 ? *loop->end_ms : loop->position_ms;
    markers.loops.push_back(SeratoLoop{static_cast<std::int64_t>(i), rounded(loop->position_ms), rounded(end),
                                       colours::SERATO_LOOP_COLOUR, loop->locked, loop->name});
  }
  if (loops.size() > static_cast<std::size_t>(MAX_SAVED_LOOPS))
    notes.push_back(std::to_string(loops.size() - MAX_SAVED_LOOPS) + " loop(s) beyond Serato's 8 saved loops");
  return {std::move(markers), std::move(notes)};
}

std::vector<GridMarker> grid_to_serato(const std::vector<TempoMarker>& grid) {
  std::vector<std::pair<double, double>> points;
  for (const TempoMarker& marker : grid) {
    if (marker.bpm <= 0.0) continue;
    if (points.empty()) {
      const double beat_ms = 60000.0 / marker.bpm;
      // Pulls the first marker back to its downbeat: beat 3 at 1500 ms and 120 BPM is two beats of
      // 500 ms late, so it moves to 500 ms. The double modulo keeps the offset within 0 to 3 even
      // for a beat below 1.
      const int offset = ((marker.beat - 1) % 4 + 4) % 4;
      double position = marker.position_ms - offset * beat_ms;
      // A downbeat before the start of the file moves one bar on: beat 2 at 300 ms and 120 BPM
      // gives -200, then 1800 ms.
      if (position < 0.0) position += 4 * beat_ms;
      points.emplace_back(position, marker.bpm);
    } else if (marker.position_ms > points.back().first) {
      // Only markers after the last kept point get in, so every gap below is positive. Their beat
      // number is not used.
      points.emplace_back(marker.position_ms, marker.bpm);
    }
  }
  std::vector<GridMarker> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [position, bpm] = points[i];
    GridMarker m;
    m.position_s = position / 1000.0;
    if (i + 1 < points.size()) {
      const double beats = (points[i + 1].first - position) * bpm / 60000.0;
      // At least 1, because grid_from_serato cannot work out a tempo from 0 beats. Rounding shifts
      // the tempo read back: 8100 ms at 120 BPM is 16.2 beats, stored as 16, which reads as about
      // 118.5 BPM.
      m.beats_to_next = std::max<std::int64_t>(1, base::round_half_even(beats));
    } else {
      m.bpm = bpm;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace zadidevi::serato
