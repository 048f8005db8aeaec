// The advisor's first answer after start: its thread has only been asked for, not begun,
// and the answer already says that a pass runs ("busy") rather than that there is no
// advice; it says so until that first pass has ended, and no longer afterwards.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/advisor_api.hpp"
#include "api/insights_api_fixture.hpp"

namespace {

using Answer = insights_testing::json;

// The first pass waits here until the test lets it go; shared with the service, which may
// outlive the fixture's own members.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int finished = 0;
};

class FirstAdvice : public insights_testing::RoutesFixture {
 protected:
  FirstAdvice() { lib_.write(); }

  // The advisor's routes of a fresh service, whose passes wait for `held`.
  api::advisor_api::World world_for(const std::shared_ptr<Held>& held) {
    api::advisor_api::World w;
    w.insights = world();
    w.ignored = [this] { return home_.path() / "support" / "advisor-ignored.json"; };
    w.advise = [held](const api::Library& library, const std::set<std::string>& sorting,
                      const std::set<std::string>& events, const std::string& today,
                      const tessera::advisor::Exists& exists, const tessera::anlz::SoundIndex* sound) {
      {
        std::unique_lock<std::mutex> guard(held->mutex);
        held->changed.wait(guard, [&] { return held->open; });
      }
      auto cards = tessera::advisor::advise(library, sorting, events, today, exists, sound);
      std::lock_guard<std::mutex> guard(held->mutex);
      ++held->finished;
      held->changed.notify_all();
      return cards;
    };
    w.poll_seconds = 3600.0;  // only wake-ups start a check
    // A clock that never says an hour passed: the first check computes all the same.
    w.insights.now = [] { return 10.0; };
    return w;
  }
  static void release(Held& held) {
    std::lock_guard<std::mutex> guard(held.mutex);
    held.open = true;
    held.changed.notify_all();
  }
  // Waits for the first pass to end; false past thirty seconds.
  static bool first_pass_ended(Held& held) {
    std::unique_lock<std::mutex> guard(held.mutex);
    return held.changed.wait_for(guard, std::chrono::seconds(30), [&] { return held.finished >= 1; });
  }
};

// Asked of many fresh services, so that a first answer read before the thread began is met.
TEST_F(FirstAdvice, TheFirstAnswerSaysBusyUntilTheFirstPassEnded) {
  for (int service = 0; service < 20; ++service) {
    SCOPED_TRACE(service);
    auto held = std::make_shared<Held>();
    web::Application app("test");
    app.mount(api::advisor_bp(world_for(held)));
    auto overview = [&app] {
      return testing_support::call_json(app, "GET", "/api/advisor", "", "application/json").second;
    };
    const Answer first = overview();
    EXPECT_EQ(first["busy"], true);
    EXPECT_EQ(first["advice"], Answer::array());
    EXPECT_EQ(first["computed_at"], 0.0);
    release(*held);
    ASSERT_TRUE(first_pass_ended(*held));
    if (service > 0) continue;
    // The pass has returned its cards; its end is recorded right after.
    Answer done;
    for (int i = 0; i < 3000 && (done = overview())["busy"] == true; ++i) std::this_thread::yield();
    EXPECT_EQ(done["busy"], false);
    EXPECT_GT(done["computed_at"].get<double>(), 0.0);
    EXPECT_EQ(done["advice"].size(), 1u);
  }
}

}  // namespace
