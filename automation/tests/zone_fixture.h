// A time-zone watcher that reads a link of the test's own instead of /etc/localtime, handed to the
// rules as their watcher for one scope, so compiling and time windows see the zone the test chose.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "evaluator/time_watchers.h"
#include "test_parts.h"
#include "testing/support/temp_dir.h"

namespace zone_fixture {

class LocalZone {
public:
    explicit LocalZone(const std::string &zone) : dir_("zone")
    {
        link_ = dir_.path() + "/localtime";
        point(zone);
        watcher_ = std::make_unique<evaluator::TimezoneChange>(link_);
        previous_ = test_parts::env().zone;
        test_parts::env().zone = watcher_.get();
    }
    ~LocalZone() { test_parts::env().zone = previous_; }

    // Re-points the link (an empty zone removes it).
    void point(const std::string &zone)
    {
        unlink(link_.c_str());
        if (!zone.empty()) (void)!symlink(("/usr/share/zoneinfo/" + zone).c_str(), link_.c_str());
    }
    evaluator::TimezoneChange &watcher() { return *watcher_; }

private:
    test_support::TempDir dir_;
    std::string link_;
    std::unique_ptr<evaluator::TimezoneChange> watcher_;
    evaluator::TimezoneChange *previous_ = nullptr;
};

}  // namespace zone_fixture
