// Attribute values of the XML files the application writes for rekordbox and for the
// phone's shared playlists.
// Callers: the rekordbox XML writer of the toolkit, the shared-playlist reference copies.
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// Appends `value` as it stands between double quotes: the markup characters and the three
// blanks that attribute normalisation would fold (carriage return, line feed, tab) as
// references, so that a reader gets them back; every other byte as is.
void append_xml_attribute(std::string& out, std::string_view value);

}  // namespace base::text
