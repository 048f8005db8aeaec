#include "base/xml_text.hpp"

namespace base::text {

namespace {

// The reference of a byte that has one, else nothing.
std::string_view reference_of(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\r': return "&#13;";
    case '\n': return "&#10;";
    case '\t': return "&#09;";
    default: return {};
  }
}

}  // namespace

void append_xml_attribute(std::string& out, std::string_view value) {
  // The bytes between two references go in as one piece.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view reference = reference_of(value[i]);
    if (reference.empty()) continue;
    out.append(value.data() + plain, i - plain);
    out += reference;
    plain = i + 1;
  }
  out.append(value.data() + plain, value.size() - plain);
}

}  // namespace base::text
