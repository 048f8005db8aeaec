/*
 * Builds the answers' JSON by overload: the track payload's form is the base, which the neighbour
 * and compatible rows extend with their own members, while a transition nests two of them. A
 * member added to the payload's form therefore appears in the other three as well.
 */
#include "api/transitions_forms.hpp"

#include <nlohmann/json.hpp>

namespace api::transitions_api {

namespace transitions = tessera::transitions;

Json form_of(const transitions::TrackPayload& payload) {
  Json out = Json::object();
  out["id"] = payload.id;
  out["title"] = payload.title;
  out["artist"] = payload.artist;
  out["bpm"] = payload.bpm;
  out["key"] = payload.key;
  // Both arms are made Json, since the conditional needs one type for text and null.
  out["camelot"] = payload.camelot ? Json(*payload.camelot) : Json(nullptr);
  out["energy"] = payload.energy;
  out["plays"] = payload.plays;
  out["playable"] = payload.playable;
  return out;
}

Json form_of(const transitions::NeighbourRow& row) {
  Json out = form_of(row.track);
  out["count"] = row.count;
  out["last"] = row.last;
  out["reason"] = row.reason;
  return out;
}

Json form_of(const transitions::TopRow& row) {
  return Json{{"first", form_of(row.first)},
              {"second", form_of(row.second)},
              {"count", row.count},
              {"last", row.last},
              {"reason", row.reason}};
}

Json form_of(const transitions::CompatibleRow& row) {
  Json out = form_of(row.track);
  out["relation"] = row.relation;
  out["reason"] = row.reason;
  return out;
}

}  // namespace api::transitions_api
