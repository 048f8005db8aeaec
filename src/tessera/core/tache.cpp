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
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "base/rounding.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"

namespace tessera::tache {

namespace {

// The kernel keeps at most 15 bytes of a thread's name (16 with the final NUL).
constexpr std::size_t kSystemNameMax = 15;
// Linux I/O priority: "who" and class values of ioprio_set, and the class shift.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

thread_local std::string g_thread_name;

// The registry, in registration order. A vector is enough: it holds about twenty tasks.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<Tache>>& task_list() {
  static std::vector<std::shared_ptr<Tache>> v;
  return v;
}

// The starter is read outside the registry lock, under a lock of its own.
std::mutex& starter_lock() {
  static std::mutex m;
  return m;
}
ThreadStarter& current_starter() {
  static ThreadStarter s = [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  };
  return s;
}

void name_thread(const std::string& name) {
  g_thread_name = name;
  std::size_t cut = std::min(name.size(), kSystemNameMax);
  // Do not leave half a UTF-8 sequence at the end of the system's name.
  while (cut > 0 && cut < name.size() &&
         (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  ::pthread_setname_np(::pthread_self(), name.substr(0, cut).c_str());
}

// The last component of a demangled type name, outside any template arguments:
// "(anonymous namespace)::Refus" -> "Refus".
std::string short_name(const std::string& full) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    const char c = full[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return full.substr(start);
}

std::string type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && readable != nullptr) ? readable : mangled;
  std::free(readable);
  return short_name(name);
}

// Finished tasks older than the MAX_TACHES most recent leave the registry; the caller
// holds the registry lock.
void prune() {
  auto& registry = task_list();
  if (registry.size() <= MAX_TACHES) return;
  std::vector<std::size_t> order(registry.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return registry[a]->debut() < registry[b]->debut();
  });
  std::vector<bool> drop(registry.size(), false);
  for (std::size_t k = 0; k + MAX_TACHES < order.size(); ++k) {
    if (registry[order[k]]->fini()) drop[order[k]] = true;
  }
  std::vector<std::shared_ptr<Tache>> kept;
  kept.reserve(registry.size());
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(registry[i]));
  }
  registry = std::move(kept);
}

}  // namespace

const char* Annulee::what() const noexcept { return ""; }

Progress progress(std::int64_t fait, std::int64_t total, bool fini, double elapsed) {
  Progress p;
  if (total != 0) {
    p.percent = base::round_half_even(100.0 * static_cast<double>(fait) / static_cast<double>(total));
  } else {
    p.percent = fini ? 100 : 0;
  }
  p.elapsed_s = base::round_half_even(elapsed, 1);
  if (fait > 0 && fait < total && elapsed >= 1.0) {
    p.remaining_s = base::round_half_even(elapsed / static_cast<double>(fait) * static_cast<double>(total - fait));
  }
  return p;
}

Tache::Tache(std::string sorte, std::int64_t total, std::string etape)
    : id_(base::secure_random::uuid4_hex().substr(0, 12)),
      sorte_(std::move(sorte)),
      total_(std::max<std::int64_t>(total, 0)),
      debut_(std::chrono::steady_clock::now()),
      etape_(std::move(etape)) {}

Tache::~Tache() = default;

std::string Tache::etape() const {
  std::lock_guard lock(fields_);
  return etape_;
}

std::string Tache::erreur() const {
  std::lock_guard lock(fields_);
  return erreur_;
}

Result Tache::resultat() const {
  std::lock_guard lock(fields_);
  return resultat_;
}

void Tache::avancer(std::int64_t n, std::optional<std::string> etape,
                    std::optional<std::int64_t> total) {
  if (annulee()) throw Annulee();
  fait_.fetch_add(n);
  if (etape) {
    std::lock_guard lock(fields_);
    etape_ = std::move(*etape);
  }
  if (total) total_.store(*total);
}

State Tache::etat() const {
  State out;
  out.id = id_;
  out.sorte = sorte_;
  out.total = total();
  out.fait = fait();
  out.fini = fini();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - debut_;
  out.progress = progress(out.fait, out.total, out.fini, elapsed.count());
  out.etape = etape();
  out.annulee = annulee();
  out.erreur = erreur();
  out.resultat = resultat();
  return out;
}

void Tache::finish(Result resultat, std::string erreur) {
  {
    std::lock_guard lock(fields_);
    resultat_ = std::move(resultat);
    erreur_ = std::move(erreur);
  }
  fini_.store(true, std::memory_order_release);
}

void Tache::fil(const std::shared_ptr<Tache>& tache, const Work& travail, Priority priority) {
  // Whatever ends the thread, even an unwinding that is not an ordinary error,
  // `fini` is its last write to the task.
  struct FinishedMark {
    Tache& t;
    ~FinishedMark() { t.fini_.store(true, std::memory_order_release); }
  } mark{*tache};

  name_thread(tache->sorte_ + "-" + tache->id_);
  if (priority == Priority::kBackground) basse_priorite();
  try {
    Result resultat = travail(*tache);
    tache->finish(std::move(resultat), "");
  } catch (const Annulee&) {
    tache->finish(Result(), "Annulé.");
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty()) message = type_name(e);
    tache->finish(Result(), std::move(message));
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    tache->finish(Result(), "Erreur inconnue.");
  }
}

std::shared_ptr<Tache> lancer(const std::string& sorte, std::int64_t total, Work travail,
                              const std::string& etape, Priority priority) {
  auto tache = std::make_shared<Tache>(sorte, total, etape);
  {
    std::lock_guard lock(registry_lock());
    prune();
    task_list().push_back(tache);
  }
  ThreadStarter starter;
  {
    std::lock_guard lock(starter_lock());
    starter = current_starter();
  }
  try {
    starter(std::bind(&Tache::fil, tache, std::move(travail), priority));
  } catch (const std::exception& e) {
    // Registered already: it must not stay "running" with no thread to finish it.
    tache->finish(Result(), std::string("Impossible de démarrer la tâche : ") + e.what());
  }
  return tache;
}

std::shared_ptr<Tache> trouver(const std::string& tache_id) {
  std::lock_guard lock(registry_lock());
  for (const auto& t : task_list()) {
    if (t->id() == tache_id) return t;
  }
  return nullptr;
}

std::shared_ptr<Tache> en_cours(const std::string& sorte) {
  std::lock_guard lock(registry_lock());
  for (const auto& t : task_list()) {
    if (t->sorte() == sorte && !t->fini()) return t;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Tache>> registered_tasks() {
  std::lock_guard lock(registry_lock());
  return task_list();
}

std::string thread_name() { return g_thread_name; }

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter) {
  std::lock_guard lock(starter_lock());
  previous_ = std::exchange(current_starter(), std::move(starter));
}

ScopedThreadStarter::~ScopedThreadStarter() {
  std::lock_guard lock(starter_lock());
  current_starter() = std::move(previous_);
}

int cores_for(long processors, std::uint64_t memory, const char* cap_text) {
  const std::int64_t system_cores = processors > 0 ? processors : 1;
  const std::int64_t by_memory =
      memory != 0 ? std::max<std::int64_t>(static_cast<std::int64_t>(memory / (2 * GO)), 1) : 1;
  const std::int64_t chosen = std::max<std::int64_t>(std::min(system_cores / 2, by_memory), 1);
  std::int64_t cap = 0;
  if (cap_text != nullptr) cap = base::text::parse_int(cap_text).value_or(0);
  return static_cast<int>(cap > 0 ? std::min(chosen, cap) : chosen);
}

void each_index(std::size_t count, std::size_t workers, const std::function<void(std::size_t, std::size_t)>& work) {
  workers = std::max<std::size_t>(1, std::min(workers, count));
  // Runs of a few indexes: few enough that the last ones spread, many enough that the
  // shared counter is rarely touched.
  const std::size_t run = std::max<std::size_t>(1, std::min<std::size_t>(64, count / (workers * 16)));
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto take = [&](std::size_t worker) {
    for (std::size_t from = next.fetch_add(run); from < count; from = next.fetch_add(run)) {
      try {
        for (std::size_t i = from; i < std::min(count, from + run); ++i) work(i, worker);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(take, t);
  } catch (const std::system_error&) {
    // Fewer threads than asked: those running take the rest.
  }
  take(0);
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

int coeurs() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const std::uint64_t memory =
      (page > 0 && pages > 0)
          ? static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(pages)
          : 0;
  return cores_for(processors, memory, std::getenv("QUILLMARSH_COEURS"));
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
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + 10);
}

}  // namespace tessera::tache
