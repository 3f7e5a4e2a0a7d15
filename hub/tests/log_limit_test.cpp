// The bounded log of a repeated failure: one line, then a count per period, and silence ends it.
#include <gtest/gtest.h>

#include "log_limit.h"

namespace {

TEST(LogLimit, FirstInFullThenCountedThenFullAgainAfterQuiet)
{
    log_limit l = log_limit_init(10000);
    EXPECT_EQ(log_limit_deadline(&l), -1);
    EXPECT_TRUE(log_limit_take(&l, 1000));  // the first: in full
    EXPECT_EQ(log_limit_deadline(&l), -1);  // nothing counted yet
    for (int64_t t = 1001; t < 1101; t++) EXPECT_FALSE(log_limit_take(&l, t));
    EXPECT_EQ(log_limit_deadline(&l), 11000);
    EXPECT_EQ(log_limit_due(&l, 10999), 0u);  // not before the period ends
    EXPECT_EQ(log_limit_due(&l, 11000), 100u);
    EXPECT_EQ(log_limit_due(&l, 11000), 0u);  // told once
    // The flood goes on: a count keeps the period going, so still one line per period.
    EXPECT_FALSE(log_limit_take(&l, 12000));
    EXPECT_EQ(log_limit_deadline(&l), 21000);
    EXPECT_EQ(log_limit_due(&l, 21000), 1u);
    // A quiet period ends it; the next failure is news again.
    EXPECT_EQ(log_limit_due(&l, 31000), 0u);
    EXPECT_TRUE(log_limit_take(&l, 31001));
}

TEST(LogLimit, AnEventAfterThePeriodWithACountStillPendingJoinsTheCount)
{
    log_limit l = log_limit_init(1000);
    EXPECT_TRUE(log_limit_take(&l, 0));
    EXPECT_FALSE(log_limit_take(&l, 10));
    EXPECT_FALSE(log_limit_take(&l, 5000));  // the count of 10 was never asked for: no line lost
    EXPECT_EQ(log_limit_due(&l, 5000), 2u);
}

}  // namespace
