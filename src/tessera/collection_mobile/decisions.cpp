// What to do with each row, and the writes that never overwrite another writer's change.
#include <system_error>

#include "tessera/collection_mobile/collection_mobile_internal.hpp"
#include "base/platform_words.hpp"
#include "tessera/compte/compte_http.hpp"

namespace tessera::collection_mobile {

// Settles each row in two steps: decision compares the account's revision, the journal's memo and
// the row's fingerprint to pick an action, and ecrire sends it. The account's content is read only
// when the journal does not already match the account's revision. Updates are tied to the revision
// that was decided on, so a change made in between ends in a Conflit.
Decision decision(const Caller& appeler, const Ligne& row, const std::string& empreinte, const Memo* memo,
                  std::optional<std::int64_t> revision, const std::string& uid, const World& world) {
  if (!revision) {
    if (memo && !memo->retire) throw Conflit("La ligne a été retirée du compte depuis le dernier partage.");
    return {"creer", std::nullopt};
  }
  if (row.indisponible && !row.retrait) return {"conserver", revision};
  const std::optional<std::int64_t> base = memo ? std::optional(memo->revision) : base_xml(row, world);
  // The account has not moved since this Mac's last write, so the fingerprint settles it without a
  // request. With memo and account both at 4, an equal fingerprint gives "inchange" and a
  // different one "actualiser", which ecrire writes as 5.
  if (memo && base == revision) {
    if (memo->empreinte == empreinte && memo->retire == row.retrait) return {"inchange", revision};
    return {row.retrait ? "retirer" : "actualiser", revision};
  }
  const auto [content, read_revision] = lire(appeler, row);
  if (read_revision != revision) throw Conflit("La ligne a changé pendant la lecture. Actualise la collection.");
  // The content is already equal, so only the journal has to catch up with this revision.
  if (equivalent(content, row)) return {"adopter", revision};
  if (base == revision || (content && changes_received(row, *content, uid, base, world)))
    return {"actualiser", revision};
  throw Conflit("Des modifications du téléphone ou du web attendent sur " TESSERA_THE_COMPUTER ".");
}

std::int64_t ecrire(const Caller& appeler, const std::string& lib, const Ligne& row, const std::string& action,
                    std::optional<std::int64_t> rev) {
  if (action == "creer") {
    ordered_json body = row.donnees;
    body["source"] = row.source;
    body["bibliotheque"] = lib;
    body["noeud"] = row.noeud;
    try {
      appeler("POST", "/rest/v1/" + row.table, body);
      return 1;
    } catch (const compte::CompteErreur&) {
      // The row may exist all the same: the reply was lost, or another writer made it equal.
      const auto [content, read_revision] = lire(appeler, row);
      if (equivalent(content, row) && read_revision) return *read_revision;
      throw;
    } catch (const std::system_error&) {
      const auto [content, read_revision] = lire(appeler, row);
      if (equivalent(content, row) && read_revision) return *read_revision;
      throw;
    }
  }
  const std::int64_t replaced = rev.value_or(0);
  ordered_json body = row.donnees;
  body["revision"] = replaced + 1;
  // The filter matches only while the row is still at the replaced revision. PostgREST does not
  // treat a PATCH that matches no row as an error, so the read that follows is what tells whether
  // this write went through.
  appeler("PATCH", chemin(row) + "&revision=eq." + std::to_string(replaced), body);
  const auto [content, read_revision] = lire(appeler, row);
  if (read_revision != replaced + 1 || !equivalent(content, row))
    throw Conflit("Une autre modification a précédé cet envoi. Relis le compte.");
  return *read_revision;
}

}  // namespace tessera::collection_mobile
