#include "tessera/core/tache.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <typeinfo>

#include "base/rounding.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"

namespace tessera::tache {

namespace {

// The kernel keeps at most 15 bytes of a thread's name (16 with the final NUL).
constexpr std::size_t kNomSystemeMax = 15;
// Linux I/O priority: "who" and class values of ioprio_set, and the class shift.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

thread_local std::string g_nom_du_fil;

// The registry, in registration order. A vector is enough: it holds about twenty tasks.
std::mutex& verrou() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<Tache>>& taches() {
  static std::vector<std::shared_ptr<Tache>> v;
  return v;
}

// The starter is read outside the registry lock, under a lock of its own.
std::mutex& verrou_demarreur() {
  static std::mutex m;
  return m;
}
ThreadStarter& demarreur() {
  static ThreadStarter s = [](std::function<void()> corps) {
    std::thread(std::move(corps)).detach();
  };
  return s;
}

void nommer_fil(const std::string& nom) {
  g_nom_du_fil = nom;
  std::size_t coupe = std::min(nom.size(), kNomSystemeMax);
  // Do not leave half a UTF-8 sequence at the end of the system's name.
  while (coupe > 0 && coupe < nom.size() &&
         (static_cast<unsigned char>(nom[coupe]) & 0xC0) == 0x80) {
    --coupe;
  }
  ::pthread_setname_np(::pthread_self(), nom.substr(0, coupe).c_str());
}

// The last component of a demangled type name, outside any template arguments:
// "(anonymous namespace)::Refus" -> "Refus".
std::string nom_court(const std::string& complet) {
  int profondeur = 0;
  std::size_t debut = 0;
  for (std::size_t i = 0; i < complet.size(); ++i) {
    const char c = complet[i];
    if (c == '<' || c == '(') ++profondeur;
    if (c == '>' || c == ')') --profondeur;
    if (profondeur == 0 && c == ':' && i + 1 < complet.size() && complet[i + 1] == ':') {
      debut = i + 2;
      ++i;
    }
  }
  return complet.substr(debut);
}

std::string nom_du_type(const std::exception& e) {
  const char* brut = typeid(e).name();
  int statut = 0;
  char* lisible = abi::__cxa_demangle(brut, nullptr, nullptr, &statut);
  std::string nom = (statut == 0 && lisible != nullptr) ? lisible : brut;
  std::free(lisible);
  return nom_court(nom);
}

// Finished tasks older than the MAX_TACHES most recent leave the registry; the caller
// holds the registry lock.
void elaguer() {
  auto& registre = taches();
  if (registre.size() <= MAX_TACHES) return;
  std::vector<std::size_t> ordre(registre.size());
  std::iota(ordre.begin(), ordre.end(), std::size_t{0});
  std::stable_sort(ordre.begin(), ordre.end(), [&](std::size_t a, std::size_t b) {
    return registre[a]->debut() < registre[b]->debut();
  });
  std::vector<bool> retirer(registre.size(), false);
  for (std::size_t k = 0; k + MAX_TACHES < ordre.size(); ++k) {
    if (registre[ordre[k]]->fini()) retirer[ordre[k]] = true;
  }
  std::vector<std::shared_ptr<Tache>> gardees;
  gardees.reserve(registre.size());
  for (std::size_t i = 0; i < registre.size(); ++i) {
    if (!retirer[i]) gardees.push_back(std::move(registre[i]));
  }
  registre = std::move(gardees);
}

}  // namespace

const char* Annulee::what() const noexcept { return ""; }

Progres progres(std::int64_t fait, std::int64_t total, bool fini, double ecoule) {
  Progres p;
  if (total != 0) {
    p.pourcent = round_half_even(100.0 * static_cast<double>(fait) / static_cast<double>(total));
  } else {
    p.pourcent = fini ? 100 : 0;
  }
  p.ecoule_s = round_half_even(ecoule, 1);
  if (fait > 0 && fait < total && ecoule >= 1.0) {
    p.reste_s = round_half_even(ecoule / static_cast<double>(fait) *
                                static_cast<double>(total - fait));
  }
  return p;
}

Tache::Tache(std::string sorte, std::int64_t total, std::string etape)
    : id_(secure_random::uuid4_hex().substr(0, 12)),
      sorte_(std::move(sorte)),
      total_(std::max<std::int64_t>(total, 0)),
      debut_(std::chrono::steady_clock::now()),
      etape_(std::move(etape)) {}

std::string Tache::etape() const {
  std::lock_guard lock(champs_);
  return etape_;
}

std::string Tache::erreur() const {
  std::lock_guard lock(champs_);
  return erreur_;
}

nlohmann::ordered_json Tache::resultat() const {
  std::lock_guard lock(champs_);
  return resultat_;
}

void Tache::avancer(std::int64_t n, std::optional<std::string> etape,
                    std::optional<std::int64_t> total) {
  if (annulee()) throw Annulee();
  fait_.fetch_add(n);
  if (etape) {
    std::lock_guard lock(champs_);
    etape_ = std::move(*etape);
  }
  if (total) total_.store(*total);
}

nlohmann::ordered_json Tache::etat() const {
  const std::int64_t tot = total();
  const std::int64_t fa = fait();
  const bool fin = fini();
  const std::chrono::duration<double> ecoule = std::chrono::steady_clock::now() - debut_;
  const Progres p = progres(fa, tot, fin, ecoule.count());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id_;
  out["sorte"] = sorte_;
  out["total"] = tot;
  out["fait"] = fa;
  out["etape"] = etape();
  out["pourcent"] = p.pourcent;
  out["ecoule_s"] = p.ecoule_s;
  out["reste_s"] = p.reste_s ? nlohmann::ordered_json(*p.reste_s) : nlohmann::ordered_json();
  out["fini"] = fin;
  out["annulee"] = annulee();
  out["erreur"] = erreur();
  out["resultat"] = resultat();
  return out;
}

void Tache::terminer(std::optional<nlohmann::ordered_json> resultat, std::string erreur) {
  {
    std::lock_guard lock(champs_);
    if (resultat) resultat_ = std::move(*resultat);
    erreur_ = std::move(erreur);
  }
  fini_.store(true, std::memory_order_release);
}

void Tache::fil(const std::shared_ptr<Tache>& tache, const Travail& travail) {
  // Whatever ends the thread, even an unwinding that is not an ordinary error,
  // `fini` is its last write to the task.
  struct MarqueFin {
    Tache& t;
    ~MarqueFin() { t.fini_.store(true, std::memory_order_release); }
  } marque{*tache};

  nommer_fil(tache->sorte_ + "-" + tache->id_);
  basse_priorite();
  try {
    nlohmann::ordered_json resultat = travail(*tache);
    tache->terminer(std::move(resultat), "");
  } catch (const Annulee&) {
    tache->terminer(std::nullopt, "Annulé.");
  } catch (const std::exception& e) {
    std::string texte = e.what();
    if (texte.empty()) texte = nom_du_type(e);
    tache->terminer(std::nullopt, std::move(texte));
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    tache->terminer(std::nullopt, "Erreur inconnue.");
  }
}

std::shared_ptr<Tache> lancer(const std::string& sorte, std::int64_t total, Travail travail,
                              const std::string& etape) {
  auto tache = std::make_shared<Tache>(sorte, total, etape);
  {
    std::lock_guard lock(verrou());
    elaguer();
    taches().push_back(tache);
  }
  ThreadStarter starter;
  {
    std::lock_guard lock(verrou_demarreur());
    starter = demarreur();
  }
  try {
    starter(std::bind(&Tache::fil, tache, std::move(travail)));
  } catch (const std::exception& e) {
    // Registered already: it must not stay "running" with no thread to finish it.
    tache->terminer(std::nullopt, std::string("Impossible de démarrer la tâche : ") + e.what());
  }
  return tache;
}

std::shared_ptr<Tache> trouver(const std::string& tache_id) {
  std::lock_guard lock(verrou());
  for (const auto& t : taches()) {
    if (t->id() == tache_id) return t;
  }
  return nullptr;
}

std::shared_ptr<Tache> en_cours(const std::string& sorte) {
  std::lock_guard lock(verrou());
  for (const auto& t : taches()) {
    if (t->sorte() == sorte && !t->fini()) return t;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Tache>> taches_enregistrees() {
  std::lock_guard lock(verrou());
  return taches();
}

std::string nom_du_fil() { return g_nom_du_fil; }

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(verrou_demarreur());
  previous_ = std::exchange(demarreur(), std::move(starter));
}

ScopedThreadStarter::~ScopedThreadStarter() {
  std::lock_guard lock(verrou_demarreur());
  demarreur() = std::move(previous_);
}

int coeurs_pour(long processeurs, std::uint64_t memoire, const char* plafond) {
  const std::int64_t coeurs_systeme = processeurs > 0 ? processeurs : 1;
  const std::int64_t par_memoire =
      memoire != 0 ? std::max<std::int64_t>(static_cast<std::int64_t>(memoire / (2 * GO)), 1) : 1;
  const std::int64_t choisi = std::max<std::int64_t>(std::min(coeurs_systeme / 2, par_memoire), 1);
  std::int64_t cap = 0;
  if (plafond != nullptr) cap = text::parse_int(plafond).value_or(0);
  return static_cast<int>(cap > 0 ? std::min(choisi, cap) : choisi);
}

int coeurs() {
  const long processeurs = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const std::uint64_t memoire =
      (page > 0 && pages > 0)
          ? static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(pages)
          : 0;
  return coeurs_pour(processeurs, memoire, std::getenv("QUILLMARSH_COEURS"));
}

void basse_priorite() {
  // On Linux pid 0 names the calling thread, not the whole process, for both calls.
  sched_param param{};
  param.sched_priority = 0;
  const bool idle = ::sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, (kIoprioClassIdle << kIoprioClassShift) | 0);
  if (idle) return;
  // Niceness is per thread on Linux when addressed by thread id.
  const pid_t tid = ::gettid();
  errno = 0;
  const int actuelle = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (actuelle == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), actuelle + 10);
}

}  // namespace tessera::tache
