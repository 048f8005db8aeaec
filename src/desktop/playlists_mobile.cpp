// The shared playlists of DesktopApi: sharing one playlist with the phone app, and the
// review of the phone's corrections with a confirmation per group.
#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "tessera/compte/compte.hpp"
#include "tessera/playlist_mobile/corrections.hpp"
#include "tessera/playlist_mobile/identite.hpp"
#include "tessera/playlist_mobile/partage.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace pm = tessera::playlist_mobile;

// The page sends a number or a text; the services take decimal text.
std::string pid_text(const json& pid) { return base::jsontext::text_or_json(pid); }

// Null, an empty text, "0" and a numeric zero all mean that no playlist was chosen. A text such as
// "00" is not absent: it goes on to the digit check and passes it.
bool absent_pid(const json& pid) {
  if (pid.is_null()) return true;
  if (pid.is_string()) return pid.get_ref<const std::string&>().empty() || pid.get_ref<const std::string&>() == "0";
  return pid.is_number() && pid.get<double>() == 0;
}

// A sign, a space or a decimal point fails, so -3 and 1.5 are refused once turned into text. Empty
// text fails too.
bool decimal_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whatever is neither "add" nor "remove" is shown as a move.
std::string_view label(const std::string& op) {
  if (op == "add") return "Ajouter";
  if (op == "remove") return "Retirer";
  return "Déplacer";
}

// A track the library does not hold is shown by its raw identifier, so the user still sees the
// change. An add of a known track with occurrence 1 and position 4 reads "Ajouter · artist — title
// (occurrence 1) → position 4"; without a position the arrow part is left out.
std::string operation_line(const pm::OrderOp& op, const tessera::rekordbox::Library& library) {
  const auto* track = library.tracks.find(op.track);
  std::string line = std::string(label(op.op)) + " · " + (track ? track->artist + " — " + track->title : op.track);
  line += " (occurrence " + std::to_string(op.occurrence) + ")";
  if (op.position) line += " → position " + std::to_string(*op.position);
  return line;
}

// A yes/no question on the first window; no window declines.
bool ask(const WindowKit& kit, std::string_view title, const std::string& message) {
  const auto windows = kit.windows();
  if (windows.empty()) return false;
  return windows.front()->confirm(std::string(title), message);
}

}  // namespace

// An account given to the object takes precedence over the shared one. Exceptions reach the caller
// from here, whereas revoir_playlists_mobile turns those of its reading and applying steps into
// report lines.
std::string DesktopApi::partager_playlist_mobile(const json& pid) const {
  const auto library = library_();
  const auto account = compte_ ? compte_ : tessera::compte::COMPTE();
  return pm::partager_playlist(*account, *library, pid_text(pid), mobile_);
}

// Works in two stages: first the reference to compare with is settled, then the corrections are
// read and offered group by group, tags before playlist orders. Each group is applied only after
// its own confirmation, and the returned text has one entry per outcome.
std::string DesktopApi::revoir_playlists_mobile(const json& pid) const {
  const auto account = compte_ ? compte_ : tessera::compte::COMPTE();
  std::optional<std::string> identity;
  std::filesystem::path base;
  if (!absent_pid(pid)) {
    const std::string text = pid_text(pid);
    if (!decimal_digits(text)) return std::string(UNKNOWN_PLAYLIST);
    identity = pm::identite_partage(*account, text);
    base = pm::reference_copy(*identity);
    // The phone's state is compared with the copy kept for this playlist's identity. Without that
    // file there is nothing to compare with, so the user is told to share first.
    if (!base::fsutil::is_file(base)) return std::string(SHARE_FIRST);
  } else {
    // Without a playlist the user picks the reference file, and identity stays unset for the
    // reading below. No window or a cancelled dialog returns an empty text, which differs from the
    // "nothing to apply" message.
    const auto windows = kit_->windows();
    if (windows.empty()) return {};
    DialogRequest request;
    request.kind = DialogKind::open;
    request.file_types = {std::string(IMPORTED_XML_FILE_TYPES)};
    const auto chosen = windows.front()->file_dialog(request);
    if (chosen.empty()) return {};
    base = chosen.front();
  }

  // Declared outside the try block so that the lines of groups already handled survive a later
  // failure; the error text is then added after them.
  std::vector<std::string> bilan;
  try {
    const auto library = library_();
    std::vector<pm::TagCorrection> tags;
    pm::Origines origines;
    pm::CorrectionsOptions options;
    // The reading receives this object through the options, and appliquer_tags gets the same one
    // later, so it must outlive both steps.
    options.origines_tags = &origines;
    const pm::CloudCall call = [account](const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::ordered_json>& body) {
      return account->appeler(method, path, body);
    };
    const auto reading = pm::lire_corrections(call, base, *library, &tags, identity, options, mobile_);

    const auto slice_size = static_cast<std::size_t>(tessera::rbops::MAX_LINES);
    // Tags are confirmed and applied in slices of at most MAX_LINES. If the limit were 100, 250
    // tags would give slices of 100, 100 and 50, the std::min keeping the last one inside the
    // vector.
    for (std::size_t start = 0; start < tags.size(); start += slice_size) {
      const std::vector<pm::TagCorrection> slice(
          tags.begin() + static_cast<std::ptrdiff_t>(start),
          tags.begin() + static_cast<std::ptrdiff_t>(std::min(tags.size(), start + slice_size)));
      std::vector<std::string> lines;
      for (const auto& tag : slice) {
        const auto* track = library->tracks.find(tag.track);
        lines.push_back((track ? track->title : std::string()) + " · " + tag.expected + " → " + tag.value);
      }
      if (!ask(*kit_, TAGS_DIALOG_TITLE, join(lines))) {
        bilan.emplace_back(TAGS_DEFERRED);
        // Declining defers this slice alone; the following slices are still offered.
        continue;
      }
      const auto result = pm::appliquer_tags(slice, origines, mobile_);
      bilan.push_back("Tags · " + std::to_string(result.applied.size()) + " appliqué(s), " +
                      std::to_string(result.skipped.size()) + " écarté(s).");
    }

    bilan.insert(bilan.end(), reading.ignores.begin(), reading.ignores.end());

    for (const auto& plan : reading.plans) {
      std::vector<std::string> lines;
      // Only the listing is capped. The message gives the full count, and a yes applies every
      // operation of the plan, including those summed up in the last line.
      for (std::size_t i = 0; i < plan.ops.size() && i < SHOWN_OPERATIONS; ++i)
        lines.push_back(operation_line(plan.ops[i], *library));
      if (plan.ops.size() > SHOWN_OPERATIONS)
        lines.push_back("… et " + std::to_string(plan.ops.size() - SHOWN_OPERATIONS) + " autres changements.");
      const std::string message =
          plan.chemin + " · " + std::to_string(plan.ops.size()) + " changement(s)\n" + join(lines);
      if (!ask(*kit_, ORDER_DIALOG_TITLE, message)) {
        bilan.push_back(plan.chemin + " — différé.");
        continue;
      }
      const auto result = pm::appliquer_ordre(plan.pid, plan.avant, plan.ops, plan.apres, mobile_);
      // Noted only when rekordbox holds exactly the phone's order. An order is written whole
      // or refused: nothing of it is ever left out.
      const auto* order = result.playlists.find(plan.pid);
      if (order && *order == plan.apres) pm::noter_application(plan.identite, plan.apres);
      bilan.push_back(plan.chemin + " — " + std::to_string(result.applied.size()) + " appliqué(s), 0 écarté(s).");
    }
  } catch (const std::exception& e) {
    bilan.emplace_back(e.what());
  }
  // An empty report means there was no tag, no ignored entry, no plan and no error.
  return bilan.empty() ? std::string(NOTHING_TO_APPLY) : join(bilan);
}

}  // namespace desktop
