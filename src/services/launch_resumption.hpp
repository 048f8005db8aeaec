// The resumption at launch of the write batches an earlier run left unfinished: whether
// one waits (the home page then serves the resumption page) and the one pass that resumes
// them, with its French message. The collection manager builds one on its seams; the home
// page and the manager's resumption route ask it.
// Thread-safety: one lock lets one resumption pass run at a time; whether it was done is
// read atomically.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

namespace services {

// What the resumption reaches; every member is required.
struct ResumptionWorld {
  std::function<std::filesystem::path()> database;    // master.db
  std::function<std::filesystem::path()> backup_dir;  // where the batch journals are
  std::function<nlohmann::ordered_json(const std::filesystem::path& db, const std::filesystem::path& backup_dir)>
      resume_at_launch;             // the batch engine's pass
  std::function<bool()> publique;  // the public edition (names the product in messages)
};

class LaunchResumption {
 public:
  explicit LaunchResumption(ResumptionWorld world);

  // True while this process has not done its resumption pass and a batch journal is
  // unfinished. Failures to list the journals pass.
  bool reprise_a_faire() const;

  // The resumption pass: the engine's answer with a French "message". A blocked pass
  // leaves the resumption to do.
  nlohmann::ordered_json reprise_lancement();

 private:
  const ResumptionWorld world_;
  std::atomic<bool> reprise_faite_{false};
  std::mutex lock_;
};

}  // namespace services
