/*
 * Turns the catalogue's flat node list into nested JSON records with totals, and the JSON journals
 * of write batches into history entries, summaries and backup paths. The history listing tolerates
 * odd journals: a missing or mistyped text becomes "" and a mistyped list of changes counts as
 * zero. The summary of one journal is strict instead and throws UnreadableJournal. journal_path
 * turns a bare name into the path that the single-journal functions take. No state is kept between
 * calls.
 */
#include "tessera/manager/manage_history.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/nesting.hpp"
#include "base/text.hpp"
#include "tessera/rbops/rbops.hpp"
#include "tessera/rbops/rbops_tree.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace tessera::manage {

namespace {

using nlohmann::ordered_json;

bool is_special(std::string_view id) {
  const auto& special = rbops::SPECIAL_PLAYLISTS;
  return std::find(special.begin(), special.end(), id) != special.end();
}

std::string text_member(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The value is passed on with whatever JSON type the journal gave it; an absent key becomes null,
// so every entry still has "seen".
ordered_json seen_of(const ordered_json& record) {
  const auto it = record.find(std::string(rbwrite::SEEN_KEY));
  return it != record.end() ? *it : ordered_json(nullptr);
}

// The moment of the database's state a journal records: after the batch when known, else
// before it, else 0.
std::int64_t state_moment(const ordered_json& record) {
  for (const char* key : {"apres", "avant"}) {
    const auto it = record.find(key);
    // An absent, mistyped or empty "apres" falls through to "avant". A non-empty one decides
    // alone: when it has no integer mtime_ns the answer is 0 and "avant" is not consulted.
    if (it == record.end() || !it->is_object() || it->empty()) continue;
    const auto mtime = it->find("mtime_ns");
    return mtime != it->end() && mtime->is_number_integer() ? mtime->get<std::int64_t>() : 0;
  }
  return 0;
}

// The elements are counted without looking inside them, so a journal that journal_summary rejects
// for a change without "table" can still be listed with its number of lines.
std::size_t change_count(const ordered_json& record) {
  const auto it = record.find("changements");
  return it != record.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

std::vector<TreeRecord> tree(const Catalog& catalog) {
  // Both indexes are filled before any record is built, so a child may come before its parent in
  // the catalogue. The pointers refer to elements of `catalog.nodes`, which must not change during
  // the walk; pushing them in catalogue order fixes the order of siblings.
  std::unordered_map<std::string, std::vector<const Node*>> children_of;
  std::unordered_set<std::string> ids;
  for (const auto& node : catalog.nodes) {
    children_of[node.parent].push_back(&node);
    ids.insert(node.id);
  }
  // A node is reached only from the top through folders, so a cycle of parents is never
  // entered: none of its nodes is at the top level. `node` lies `depth` levels down (1 at
  // the top); what lies deeper than the nesting bound is left out.
  std::function<TreeRecord(const Node&, std::size_t)> record_of = [&](const Node& node, std::size_t depth) {
    auto children = ordered_json::array();
    std::int64_t total = node.count;
    if (node.is_folder) {
      // A folder's own count is dropped in favour of the sum below it: playlists of 3 and 5
      // members give 8, and the folder above adds that 8. A track present in both playlists is
      // counted twice.
      total = 0;
      const auto it = children_of.find(node.id);
      // A folder lying exactly at the bound is still listed, but with no children and a total of
      // 0.
      if (it != children_of.end() && depth < base::nesting::kMaxDepth) {
        for (const Node* child : it->second) {
          auto record = record_of(*child, depth + 1);
          // The total must be read before the record is moved into `children` on the next line.
          total += record["total"].get<std::int64_t>();
          children.push_back(std::move(record));
        }
      }
    }
    return TreeRecord{{"id", node.id},         {"name", node.name},   {"parent", node.parent},
                      {"is_folder", node.is_folder}, {"seq", node.seq}, {"count", node.count},
                      {"total", total},        {"children", std::move(children)},
                      {"special", is_special(node.id)}};
  };
  std::vector<TreeRecord> top;
  for (const auto& node : catalog.nodes) {
    // A node whose parent is a playlist is not at the top, since that parent's id is known, and is
    // not reached from it either, since only folders are descended.
    if (!ids.contains(node.parent)) top.push_back(record_of(node, 1));
  }
  return top;
}

std::vector<HistoryEntry> batches(const std::filesystem::path& backup_dir) {
  struct Keyed {
    std::int64_t moment;
    std::string name;
    HistoryEntry entry;
  };
  std::vector<Keyed> keyed;
  for (const auto& [path, record] : rbbatch::journals(backup_dir)) {
    if (!record.is_object() || record.empty()) continue;
    const std::string name = path.filename().string();
    HistoryEntry entry{{"journal", name},
                       {"type", text_member(record, "type")},
                       {"state", text_member(record, "etat")},
                       {"seen", seen_of(record)},
                       {"pending", rbbatch::is_pending(record)},
                       {"lines", change_count(record)},
                       {"written_at", written_at(name)},
                       {"backup", text_member(record, "sauvegarde")}};
    keyed.push_back({state_moment(record), name, std::move(entry)});
  }
  // Comparing with > puts the greatest moment first, and the name settles equal moments, so the
  // order does not depend on how the journals were read: (200, a), (100, c), (200, b) becomes b,
  // a, c.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.moment, a.name) > std::tie(b.moment, b.name);
  });
  std::vector<HistoryEntry> entries;
  entries.reserve(keyed.size());
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
  return entries;
}

// Cuts the name at its first two dashes and copies fixed positions: "12345678-123456-x.json" gives
// "1234-56-78T12:34:56". Without a second dash the rest keeps its extension, which is ignored like
// anything after the sixth character.
std::string written_at(std::string_view journal_name) {
  const auto first = journal_name.find('-');
  if (first == std::string_view::npos) return "";
  const std::string_view day = journal_name.substr(0, first);
  std::string_view rest = journal_name.substr(first + 1);
  if (const auto second = rest.find('-'); second != std::string_view::npos) rest = rest.substr(0, second);
  // These lengths keep the substr calls below in range; substr throws when its start lies past the
  // end.
  if (day.size() != 8 || rest.size() < 6) return "";
  std::string out;
  out.append(day.substr(0, 4)).append("-").append(day.substr(4, 2)).append("-").append(day.substr(6, 2));
  out.append("T").append(rest.substr(0, 2)).append(":").append(rest.substr(2, 2)).append(":").append(rest.substr(4, 2));
  return out;
}

const std::vector<Limit> LIMITS{
    {"playlists", rbops::MAX_LINES},          {"informations", rbops::MAX_LINES},
    {"mytags", rbops::MAX_LINES},             {"ajout-morceaux", rbops::MAX_LINES},
    {"retrait-collection", rbops::MAX_REMOVALS}, {"arborescence", rbops_tree::MAX_TREE},
    {"suppression-playlist", 1},
};

std::int64_t limit_for(std::string_view kind, const std::filesystem::path& /*backup_dir*/) {
  for (const auto& limit : LIMITS) {
    if (limit.kind == kind) return limit.ceiling;
  }
  throw std::out_of_range("type de lot inconnu : " + std::string(kind));
}

std::optional<std::filesystem::path> journal_path(std::string_view name, const std::filesystem::path& backup_dir) {
  if (name.empty()) return std::nullopt;
  // Tested before the join, because joining an absolute path with / would replace the folder
  // instead of extending it. The ".." test looks anywhere in the name, so "a..json" is refused
  // too.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (!name.ends_with(".json")) return std::nullopt;
  auto path = rbwrite::journal_dir(backup_dir) / std::string(name);
  std::error_code ec;
  // With the error code, a failed file status query counts as no such file instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

nlohmann::ordered_json journal_summary(const std::filesystem::path& journal_file) {
  std::string text;
  try {
    text = base::fsutil::read_file(journal_file);
  } catch (const std::exception& e) {
    throw UnreadableJournal(e.what());
  }
  if (!base::text::is_valid_utf8(text)) throw UnreadableJournal("texte non UTF-8");
  ordered_json record;
  try {
    record = base::jsontext::parse<ordered_json>(text);
  } catch (const ordered_json::exception&) {
    throw UnreadableJournal("JSON invalide");
  }
  if (!record.is_object()) throw UnreadableJournal("pas un objet JSON");
  auto tables = ordered_json::object();
  if (const auto it = record.find("changements"); it != record.end() && it->is_array()) {
    for (const auto& change : *it) {
      const auto table = change.is_object() ? change.find("table") : change.end();
      // The order of these tests matters: `table` is dereferenced only once it is known to point
      // at a member.
      if (!change.is_object() || table == change.end() || !table->is_string()) {
        throw UnreadableJournal("changement sans table");
      }
      const auto name = table->get<std::string>();
      // A new table starts from 0 and is appended, as ordered_json keeps insertion order: changes
      // on a, b, a give {"a": 2, "b": 1}.
      tables[name] = tables.value(name, 0) + 1;
    }
  }
  return {{"type", text_member(record, "type")},
          {"state", text_member(record, "etat")},
          {"seen", seen_of(record)},
          {"tables", std::move(tables)},
          {"backup", text_member(record, "sauvegarde")}};
}

std::optional<std::filesystem::path> journal_backup(const std::filesystem::path& journal_file) {
  std::string text;
  try {
    text = base::fsutil::read_file(journal_file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Text that does not parse to an object becomes an empty object, so it takes the same exit as a
  // journal without "sauvegarde".
  const auto record = base::jsontext::parse_object<ordered_json>(text).value_or(ordered_json::object());
  const auto saved = record.find("sauvegarde");
  if (saved == record.end() || !saved->is_string()) return std::nullopt;
  return std::filesystem::path(saved->get<std::string>());
}

}  // namespace tessera::manage
