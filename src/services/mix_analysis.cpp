/*
 * Runs mix analyses in the background and holds what their requests share. MixState fills the
 * empty seams once, at construction; start_analysis then copies the analysis into a detached
 * thread, which reports through the job alone. Failures become French error events, and finishing
 * the job is the last step on each path. Audio downloads are kept apart by a key derived from the
 * URL, with one mutex per key.
 */
#include "services/mix_analysis.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "base/sqlite.hpp"
#include "tessera/recognition/analyzer.hpp"
#include "tessera/recognition/downloader.hpp"

namespace services {
namespace {

constexpr std::string_view kSoundcloudDefault = "https://soundcloud.com/";

std::string soundcloud_prefix() {
  const char* v = std::getenv("QUILLMARSH_SOUNDCLOUD_PREFIX");
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string(kSoundcloudDefault);
}

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3f gives 3, then 15, hence "3f".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// The real analysis and download, where the world leaves them empty.
MixWorld with_real_analysis(MixWorld world) {
  if (!world.analyse) {
    // Same rule as MixState's LIBRARY, so analyses write to the folder that LIBRARY opens. The
    // path is captured by value, as the closure may outlive the state.
    const auto root = world.library_root.empty() ? tessera::library::default_library_dir() : world.library_root;
    world.analyse = [root](const AnalysisRequest& request, const std::function<void(nlohmann::ordered_json)>& emit) {
      namespace analyzer = tessera::recognition::analyzer;
      analyzer::analyse(analyzer::Request{request.url, request.interval}, emit, tessera::library::Library(root),
                        analyzer::real_world());
    };
  }
  if (!world.telecharger) {
    world.telecharger = [](const std::string& url, const std::filesystem::path& folder, const std::string&) {
      namespace downloader = tessera::recognition::downloader;
      // Progress is discarded, and the key goes unused because the folder is already that key's
      // own.
      return downloader::download_audio(url, folder, [](double) {}, downloader::PLAYABLE_FORMAT);
    };
  }
  return world;
}

}  // namespace

void start_analysis(MixState& state, std::shared_ptr<tessera::jobs::Job> job, AnalysisRequest request) {
  // The thread keeps its own copy of the analysis: it may outlive the state, as when the
  // application closes while an analysis is still running.
  auto work = [analyse = state.world.analyse, job, request] {
    try {
      if (!analyse)
        throw std::runtime_error("L'analyse de mix n'est pas encore disponible dans cette version de Quillmarsh.");
      // Taking job by reference is enough here, since the thread's closure owns the pointer while
      // analyse runs.
      analyse(request, [&job](nlohmann::ordered_json event) { job->add(std::move(event)); });
    } catch (const std::system_error& e) {
      job->add(nlohmann::ordered_json{
          {"type", "error"}, {"message", "L'analyse a échoué (" + base::failure::reason(e) + ")."}});
    } catch (const base::sql::Error& e) {
      job->add(nlohmann::ordered_json{
          {"type", "error"}, {"message", "L'analyse a échoué (" + base::failure::reason(e) + ")."}});
    } catch (const std::runtime_error& e) {
      // std::system_error derives from std::runtime_error, so this clause must stay below its own;
      // placed first, it would show the page the system's raw text.
      job->add(nlohmann::ordered_json{{"type", "error"}, {"message", e.what()}});  // the feature's French text
    } catch (const std::exception& e) {
      job->add(nlohmann::ordered_json{
          {"type", "error"}, {"message", "L'analyse a échoué (" + base::failure::reason(e) + ")."}});
    } catch (...) {
      // An exception leaving a thread's function would end the whole program through
      // std::terminate, hence the catch-all.
      job->add(nlohmann::ordered_json{{"type", "error"}, {"message", "Erreur inconnue pendant l'analyse."}});
    }
    job->finish();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error& e) {
    // No thread, no analysis: the job must not look as if it were still running.
    job->add(nlohmann::ordered_json{
        {"type", "error"}, {"message", "Impossible de démarrer l'analyse : " + base::failure::reason(e)}});
    job->finish();
  }
}

std::string stream_key(std::string_view url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(url.data(), url.size(), digest, &len, EVP_sha256(), nullptr);
  // Sixteen digits are the first 8 of the 32 digest bytes. The URL is hashed byte for byte, so two
  // spellings of one address give two keys.
  return hex(digest, len).substr(0, 16);
}

// Members are built in the order the class declares them: LIBRARY reads s before world, the last
// one to use it, moves it away.
MixState::MixState(MixWorld s)
    : LIBRARY(s.library_root.empty() ? tessera::library::default_library_dir() : s.library_root),
      SOUNDCLOUD_PREFIX(soundcloud_prefix()),
      stream_folder_("tessera_stream_"),
      STREAM_CACHE(stream_folder_.path()),
      world(with_real_analysis(std::move(s))) {}

MixState::~MixState() = default;

// locks_mutex_ guards only the map and is released on return, so waiting on one key does not hold
// up the others. Entries are never erased: callers with the same key get the same mutex.
std::shared_ptr<std::mutex> MixState::stream_lock(const std::string& key) {
  std::lock_guard lock(locks_mutex_);
  auto& slot = stream_locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace services
