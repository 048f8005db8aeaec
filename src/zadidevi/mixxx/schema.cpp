/*
 * Builds a database by replaying the SQL of an XML schema inside one transaction. The element tree
 * is walked depth first; each revision runs its script as it is met and overwrites the version
 * numbers of the one before, so the last one visited supplies the values written to the settings.
 * An exception on the way skips the commit.
 */
#include "zadidevi/mixxx/schema.hpp"

#include <charconv>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>

namespace zadidevi::mixxx {

namespace sql = base::sql;

namespace {

// An attribute's integer value; 0 when the attribute is missing.
std::int64_t integer_attribute(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return 0;
  std::string text = attribute.value();
  // The number parser skips no white space, so it is trimmed first: " 12 " gives 12. A blank
  // value, "12a" or a number beyond 64 bits throws.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("schema revision " + std::string(name) + " is not an integer: " + attribute.value());
  return value;
}

// The text directly inside `node` before its first child element.
std::string leading_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) break;
    // Text and CDATA pieces are joined, so a script can hold a raw "<" inside CDATA.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

void apply_revisions(base::sql::Database& db, const pugi::xml_node& node, std::int64_t& latest, std::int64_t& minimum) {
  if (node.type() == pugi::node_element && std::string_view(node.name()) == "revision") {
    if (const pugi::xml_node script = node.child("sql")) {
      const std::string text = leading_text(script);
      if (!text.empty()) db.exec(text);
    }
    // Set even when the revision has no script; a missing attribute puts 0 over the earlier value.
    latest = integer_attribute(node, "version");
    minimum = integer_attribute(node, "min_compatible");
  }
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) apply_revisions(db, child, latest, minimum);
}

}  // namespace

base::sql::Database create_database(const std::filesystem::path& path, std::string_view schema) {
  // Parsed before the database is opened, so malformed XML leaves no new file behind.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(schema.data(), schema.size(), pugi::parse_default,
                                                        pugi::encoding_utf8);
  if (!parsed) throw std::runtime_error(std::string("malformed Mixxx schema: ") + parsed.description());
  base::sql::Database db = base::sql::Database::open(path.string(), base::sql::OpenMode::kReadWriteCreate);
  base::sql::Transaction transaction(db);
  std::int64_t latest = 0;
  std::int64_t minimum = 0;
  apply_revisions(db, doc.document_element(), latest, minimum);
  // Prepared only after the revisions have run: in a new file it is their SQL that creates the
  // settings table.
  base::sql::Statement setting = db.prepare("INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)");
  const std::pair<std::string_view, std::int64_t> rows[] = {
      {kSchemaVersion, latest}, {kSchemaLastUsedVersion, latest}, {kSchemaMinCompatibleVersion, minimum}};
  for (const auto& [name, value] : rows) {
    setting.bind(1, std::string(name)).bind(2, std::to_string(value));
    setting.step();
    setting.reset(true);
  }
  transaction.commit();
  return db;
}

}  // namespace zadidevi::mixxx
