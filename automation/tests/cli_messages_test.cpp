// The command-line protocol's wire bytes, and the device listing built from the device model.
#include <string>

#include <gtest/gtest.h>

#include "cli.pb.h"
#include "device/device.h"

namespace {

// Takes ints because a byte above 0x7F would be a narrowing error in a braced list of signed
// chars; each one is then cast down. Appending one by one keeps zero bytes, where a string made
// from a C literal would end at the first.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

TEST(CliMessages, WireBytes)
{
    cli::protobuf::CmdRequest list;
    // Calling the mutable accessor selects the branch even though nothing is assigned in it, so
    // the empty message still goes out as a tag and a zero length.
    list.mutable_rule_list();
    EXPECT_EQ(list.SerializeAsString(), bytes({0x0A, 0x00}));
    cli::protobuf::CmdRequest devs;
    devs.mutable_dev_list();
    EXPECT_EQ(devs.SerializeAsString(), bytes({0x1A, 0x00}));
    cli::protobuf::CmdRequest remove;
    remove.mutable_rule_remove()->set_id(5);
    // 0x2A is field 5 with wire type 2 (5 << 3 | 2 = 42); its two-byte body is 0x08, field 1 as a
    // varint, then the id.
    EXPECT_EQ(remove.SerializeAsString(), bytes({0x2A, 0x02, 0x08, 0x05}));
    remove.mutable_rule_list();  // one branch at a time
    EXPECT_EQ(remove.request_case(), cli::protobuf::CmdRequest::kRuleList);

    cli::protobuf::RuleInjectReply ok;
    ok.set_display("OK");
    EXPECT_EQ(ok.SerializeAsString(), bytes({0x0A, 0x02, 0x4F, 0x4B}));
    cli::protobuf::RuleListReply rules;
    auto *e = rules.add_entries();
    e->set_id(1);
    e->set_status(1);
    EXPECT_EQ(rules.SerializeAsString(), bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x01}));

    cli::protobuf::CmdRequest parsed;
    EXPECT_TRUE(parsed.ParseFromString(bytes({0x12, 0x03, 0x0A, 0x01, 0xFF})));  // bytes: not checked
    EXPECT_EQ(parsed.rule_inject().data(), "\xFF");
}

// A port that only names itself.
class NamedPort : public device::Port {
public:
    explicit NamedPort(std::string n) : n_(std::move(n)) {}
    bool send(const std::string &, const json &) override { return false; }
    std::shared_ptr<Promise<int>> call(const std::string &, const json &) override { return nullptr; }
    std::shared_ptr<hovo::RPCPromise> call2(const std::string &, const json &) override { return nullptr; }
    std::shared_ptr<Promise<int>> call3(const std::string &, const json &, const std::string &) override { return nullptr; }
    std::string name() override { return n_; }
    int getState() override { return int(device::PortState::Available); }

private:
    std::string n_;
};

TEST(CliMessages, DeviceListingShowsPortsEventsAndLiveProperties)
{
    // This manager is shared by the whole process, so the count of one below holds only while no
    // other test leaves a listed device in it.
    auto &manager = device::Manager::getInstance();
    auto dev = manager.create("900");
    dev->attachPort(std::make_shared<NamedPort>("Legacy(Available)"));
    auto event = dev->createEvent(device::EventId::spec(3, 1));
    auto prop = dev->createProperty(device::PropertyId::named("cli-temperature"));
    prop->set_value("21");
    auto gone = dev->createProperty(device::PropertyId::named("cli-gone"));
    // Drops the test's handle, so the single property expected below shows that a released one is
    // left out; prop has to stay held until the listing.
    gone.reset();

    cli::protobuf::DeviceListReply reply = manager.cliList();
    ASSERT_EQ(reply.device_size(), 1);
    const auto &entry = reply.device(0);
    EXPECT_EQ(entry.did(), "900");
    ASSERT_EQ(entry.port_size(), 1);
    EXPECT_EQ(entry.port(0), "Legacy(Available)");
    ASSERT_EQ(entry.event_size(), 1);
    // 3 << 16 | 1 = 196608 + 1, written as decimal text.
    EXPECT_EQ(entry.event(0), "196609");
    ASSERT_EQ(entry.property_size(), 1);
    EXPECT_EQ(entry.property(0).name(), prop->id.str());
    EXPECT_EQ(entry.property(0).value(), "21");
}

}  // namespace
