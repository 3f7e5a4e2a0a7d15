// The cron expression text routines and the power-cost accumulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/cron_text.h"
#include "device/power_cost.h"
#include "support/manual_clock.h"
#include "support/recording_sender.h"

namespace velk {
namespace {

using json = nlohmann::json;

TEST(CronText, UpcaseLeavesEverythingButLettersAlone) {
  char text[] = "0 */5 1-3 * jan,feb mon-fri";
  EXPECT_EQ(upcaseText(text), 0);
  EXPECT_STREQ(text, "0 */5 1-3 * JAN,FEB MON-FRI");
  EXPECT_EQ(upcaseText(nullptr), 1);
}

std::string Substitute(const char* text, std::vector<const char*> names) {
  char* out = substituteOrdinals(text, names.data(), names.size());
  if (out == nullptr) return "<null>";
  std::string s(out);
  std::free(out);
  return s;
}

TEST(CronText, SubstituteOrdinals) {
  const std::vector<const char*> days = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  struct Case {
    const char* text;
    std::vector<const char*> names;
    const char* want;
  };
  const Case cases[] = {
      {"0 0 12 * * MON-FRI", days, "0 0 12 * * 1-5"},
      {"SAT,SUN,SAT", days, "6,0,6"},    // every occurrence
      {"0 0 * * *", days, "0 0 * * *"},  // nothing to replace: an unchanged copy
      {"A,AB", {"AB", "A"}, "1,0"},      // names are replaced in list order
      {"XX", {"", nullptr, "XX"}, "2"},  // empty and null names are never searched for
      {"0 * *", {}, "<null>"},           // no names: no copy
  };
  for (const Case& c : cases) EXPECT_EQ(Substitute(c.text, c.names), c.want) << c.text;
  const char* one[] = {"X"};
  EXPECT_EQ(substituteOrdinals(nullptr, one, 1), nullptr);
  // The caller's text stays as it was.
  const char input[] = "MON";
  char* out = substituteOrdinals(input, days.data(), days.size());
  EXPECT_STREQ(input, "MON");
  std::free(out);
}

class PowerCostTest : public ::testing::Test {
 protected:
  void at(int64_t seconds, int64_t reading) {
    clock_.setWall({static_cast<time_t>(kStart + seconds), 0});
    cost_.add(reading);
  }
  std::vector<json> uploads() { return sender_->cloud("_async.store"); }

  static constexpr int64_t kStart = 1700000000;
  test::ManualClock clock_;
  test::ScopedClock useClock_{&clock_};
  std::shared_ptr<test::RecordingSender> sender_ = std::make_shared<test::RecordingSender>();
  PowerCostAccumulator cost_{sender_, "velk.1a", "velk.plug.v1"};
};

TEST_F(PowerCostTest, SamplesAgainstTheBaseThenUploadsTheThreeNewest) {
  at(0, 1000);   // the base
  at(60, 1050);  // neither 1800 s nor a rise of 100: nothing
  ASSERT_EQ(cost_.samples().size(), 1u);
  at(90, 1100);  // a rise of exactly 100 is not more than 100: nothing
  ASSERT_EQ(cost_.samples().size(), 1u);
  at(120, 1150);  // +150 against the base
  ASSERT_EQ(cost_.samples().size(), 2u);
  EXPECT_EQ(cost_.samples()[0].delta, 150);
  at(180, 1300);  // +300, still against the base
  EXPECT_TRUE(uploads().empty());
  at(240, 1400);  // the fourth sample: upload, the base moves to 1400
  auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["sid"], "velk.1a");
  EXPECT_EQ(up[0]["model"], "velk.plug.v1");
  EXPECT_EQ(up[0]["params"]["powerCost"],
            json({std::to_string(kStart + 240) + ",400", std::to_string(kStart + 180) + ",300",
                  std::to_string(kStart + 120) + ",150"}));
  at(300, 1450);  // +50 against the new base: nothing
  EXPECT_EQ(uploads().size(), 1u);
  at(240 + 1800, 1450);  // 1800 s after the base (at 240) is not more than 1800 s: nothing
  EXPECT_EQ(uploads().size(), 1u);
  at(240 + 1801, 1450);  // more than 1800 s: the rise of 50 is taken and uploaded
  up = uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1]["params"]["powerCost"][0], std::to_string(kStart + 2041) + ",50");
}

TEST_F(PowerCostTest, NoConsumptionIsSampledOnlyAfterMoreThan1800Seconds) {
  at(0, 1000);  // the base
  at(1800, 1000);
  EXPECT_EQ(cost_.samples().size(), 1u) << "1800 s without consumption is still quiet";
  at(1801, 1000);
  ASSERT_EQ(cost_.samples().size(), 2u) << "1801 s without consumption gives a sample";
  EXPECT_EQ(cost_.samples()[0].time, kStart + 1801);
  EXPECT_EQ(cost_.samples()[0].delta, 0);
}

TEST_F(PowerCostTest, BackwardsCounterOnlyAfterTheQuietTimeAndNoSenderNoUpload) {
  at(0, 5000);
  at(60, 10);  // a counter reset soon after: not accepted
  EXPECT_EQ(cost_.samples().size(), 1u);
  at(1900, 10);
  ASSERT_EQ(cost_.samples().size(), 2u);
  EXPECT_EQ(cost_.samples()[0].delta, -4990);

  std::weak_ptr<ISender> gone;
  PowerCostAccumulator orphan(gone, "velk.2b", "m");
  for (int i = 0; i < 6; ++i) {
    clock_.setWall({static_cast<time_t>(kStart + i * 2000), 0});
    orphan.add(i * 1000);
  }
  ASSERT_EQ(orphan.samples().size(), 3u);
  EXPECT_TRUE(uploads().empty());
  // Nothing was sent, yet the base moved with each reading past the fourth sample (3000, then 4000).
  EXPECT_EQ(orphan.samples()[0].delta, 1000);
  EXPECT_EQ(orphan.samples()[1].delta, 1000);
  EXPECT_EQ(orphan.samples()[2].delta, 3000);
}

TEST_F(PowerCostTest, ACounterThatWrapsItsThirtyTwoBitsStillRises) {
  at(0, 4294967200);  // 96 below 2^32
  at(60, 100);        // the counter wrapped: a rise of 196
  ASSERT_EQ(cost_.samples().size(), 2u);
  EXPECT_EQ(cost_.samples()[0].delta, 196);
}

}  // namespace
}  // namespace velk
