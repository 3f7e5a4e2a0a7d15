// Shared fixture of the registry and device-file tests: a fresh data directory per test, an empty
// registry and entry-list document, and a join record builder.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base_fixture.h"
#include "devices/device.h"
#include "devices/device_file.h"
#include "file_store.h"
#include "storage.h"
#include "zcl/zcl_velk_object_name.h"
#include "zconfig.h"

// Gives a test a registry without devices and a data directory of its own, so that no state of an
// earlier test leaks in. The base class is set up first and torn down last, so the registry is
// emptied while the directory is there. A test builds a join record with joinInfo, or joins at
// once with join, then looks at the resulting files by bare name; restart shows what comes back
// from those files alone.
class ZdevTest : public ostrel_test::DataDirTest {
protected:
    ZdevTest() : DataDirTest("zdev-test") {}

    void SetUp() override
    {
        DataDirTest::SetUp();
        ZCFG_psGetSettings()->u16ManufacturerCode = 0x115F;
        storage_entry_list_reset();
        ZDEV_vSetCoordinatorEntry(nullptr);
        ZDEV_vDeviceListEmpty();
        ostrel_test::object_names_clear();
    }

    void TearDown() override
    {
        ZDEV_vDeviceListEmpty();
        storage_entry_list_reset();
        DataDirTest::TearDown();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // A missing file reads as an empty string, just like an empty one; exists tells the two apart.
    std::string read(const std::string &name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f << text;
    }

    bool exists(const std::string &name) const { return access(path(name).c_str(), F_OK) == 0; }

    // The order is whatever readdir gives, so sort before comparing. A directory that cannot be
    // opened gives an empty list.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        DIR *d = opendir(dir_.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                out.push_back(e->d_name);
            }
        }
        if (d) {
            closedir(d);
        }
        return out;
    }

    // Simulates a restart of the registry: memory dropped, everything reloaded from the files.
    void restart()
    {
        storage_entry_list_reset();
        ZDEV_iDeviceObjectInit();
    }

    static ZNWKS_tsJoinInfo joinInfo(uint64_t mac, uint16_t shortId, const char *model)
    {
        ZNWKS_tsJoinInfo j;
        // Must come before the copy below: that copies no terminator and at most size - 1 bytes,
        // so the zero left here ends the string.
        memset(&j, 0, sizeof(j));
        j.u64IEEEAddr = mac;
        j.u16ShortId = shortId;
        memcpy(j.acModelId, model, strnlen(model, sizeof(j.acModelId) - 1));  // cut as a link would
        // %llx drops leading zeros: 0x00158d0000000001 becomes "velk.158d0000000001".
        snprintf(j.acDid, sizeof(j.acDid), "velk.%llx", (unsigned long long)mac);
        // Looked up from the whole model name, not from the copy that may have been cut.
        j.u32ModelKey = ZDEV_u32GetModelKeyById(model);
        j.u32Version = 0x0105;
        j.u8KeyFlag = 1;
        return j;
    }

    int join(uint64_t mac, uint16_t shortId, const char *model)
    {
        ZNWKS_tsJoinInfo j = joinInfo(mac, shortId, model);
        return ZDEV_iDeviceObjectJoin(&j);
    }
};
