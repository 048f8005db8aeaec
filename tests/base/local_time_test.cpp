#include "base/local_time.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// A zone two hours east of UTC without summer time, read again by the C library for the
// test and again after it, so that no other test sees it.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    zone_.reset();
    tzset();
  }
  std::optional<testing_support::ScopedEnv> zone_{std::in_place, "TZ", "TST-2"};
};

// 23:30 UTC on 29 February is already 1 March in the zone.
const auto kLateLeapDay = sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 30min + 5s;

TEST_F(LocalTime, FormatsTheInstantInTheLocalZone) {
  struct Case {
    const char* pattern;
    std::string expected;
  };
  const Case cases[] = {
      {"%Y-%m-%d", "2024-03-01"},
      {"%Y-%m-%dT%H:%M:%S", "2024-03-01T01:30:05"},
      {"%Y-%m-%d %H:%M", "2024-03-01 01:30"},
      {"%Y%m%d-%H%M%S", "20240301-013005"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::local_time::format(kLateLeapDay, c.pattern), c.expected) << c.pattern;
}

TEST_F(LocalTime, AResultLongerThanTheBufferIsEmpty) {
  EXPECT_EQ(base::local_time::format(kLateLeapDay, std::string(70, 'x').c_str()), "");
  EXPECT_EQ(base::local_time::format(kLateLeapDay, std::string(63, 'x').c_str()), std::string(63, 'x'));
}

TEST_F(LocalTime, DateAndPartsFollowTheZone) {
  EXPECT_EQ(base::local_time::date(kLateLeapDay), std::chrono::year{2024} / 3 / 1);
  const std::tm parts = base::local_time::parts(kLateLeapDay);
  EXPECT_EQ(parts.tm_year, 124);
  EXPECT_EQ(parts.tm_mon, 2);
  EXPECT_EQ(parts.tm_mday, 1);
  EXPECT_EQ(parts.tm_hour, 1);
  EXPECT_EQ(parts.tm_min, 30);
}

TEST_F(LocalTime, TodayIsTheLocalDateOfNow) {
  // Taken on both sides of the call, so that a midnight in between cannot fail the test.
  const std::string before = base::local_time::format(std::chrono::system_clock::now(), "%Y-%m-%d");
  const std::string today = base::local_time::today();
  const std::string after = base::local_time::format(std::chrono::system_clock::now(), "%Y-%m-%d");
  EXPECT_TRUE(today == before || today == after) << today;
  EXPECT_EQ(today.size(), 10u);
}

}  // namespace
