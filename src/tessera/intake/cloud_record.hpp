// The cloud client's record of a new track, as quillmarsh::nouveau gives it, read into the
// record the ranking blends. Called by the intake's scan (services) on each answer; pure,
// any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "tessera/intake/row.hpp"

namespace tessera::intake {

// Members of another kind than the record's form gives read as none; texts given as other
// values read as their JSON text, as the blend reads them. Never throws.
CloudTrack cloud_track_of(const nlohmann::ordered_json& record);

}  // namespace tessera::intake
