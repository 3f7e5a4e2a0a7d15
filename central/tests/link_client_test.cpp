// The link client's half that the SDK calls: which discovered gateways it keeps and posts, what
// each link and discovery status becomes for the state machine, and what it refuses to send or
// pass on. The notifications are raised directly, as the SDK's thread raises them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brivel/link_client.h"
#include "brivel/link_rux_client.h"
#include "log_capture.h"

namespace link_client_test {

using brivel::CentralBase;
using brivel::LinkClient;
using Profile = CentralBase::profile_t;

const uint64_t OWN_DID = 1001;
const uint64_t PRIMARY_DID = 4242;
const uint64_t GROUP = 0x1234;

struct OwnCentral : CentralBase {
    // Attached with no drain: the test takes the messages itself.
    explicit OwnCentral(const Profile &own) : CentralBase(64, own) { queue().Attach(loop(), nullptr); }
    int Run() override { return 0; }
    void Stop(int) override {}

    // What the link client posted since the last look, as "profile DID" and "event CODE".
    std::vector<std::string> Posted()
    {
        std::vector<std::string> out;
        std::unique_ptr<brivel::ThreadMessage> m;
        while (queue().Pop(m)) {
            if (auto *p = dynamic_cast<MyMessage<profile_t> *>(m.get()))
                out.push_back("profile " + std::to_string(p->value().did));
            else if (auto *e = dynamic_cast<MyMessage<event_t> *>(m.get()))
                out.push_back("event " + std::to_string(e->value().code));
            else
                out.push_back("other");
        }
        return out;
    }
};

Profile Own()
{
    Profile p;
    p.did = OWN_DID;
    p.group = GROUP;
    p.role = 3;
    p.capability = 0x03;
    return p;
}

Profile Primary(uint64_t did = PRIMARY_DID)
{
    Profile p;
    p.did = did;
    p.group = GROUP;
    p.role = 1;
    p.capability = 0x02;
    p.online = 1;
    return p;
}

std::shared_ptr<rux::RUXService> Service(const std::string &app_data, const std::string &id = "svc")
{
    rux::RUXServiceInfo info;
    info.SetServiceId(id).SetType(brivel::LinkRuxDataService::SERVICE_TYPE).SetAppData(app_data);
    rux::RUXEndpointInfo endpoint;
    endpoint.SetIp("10.0.0.2");
    info.SetEndpointInfo(endpoint);
    return std::make_shared<brivel::LinkRuxDataService::Stub>(info);
}

int Connect(LinkClient &link, uint64_t did)
{
    LinkClient::conn_params_t params;
    params.server_did = did;
    params.client_did = OWN_DID;
    params.role = 3;
    return link.ConnectServer(params);
}

class LinkClientTest : public ::testing::Test {
protected:
    OwnCentral central{Own()};
    LinkClient link{&central};
    brivel::LinkRuxClientCallback &sdk = link.sdk_events();
};

TEST_F(LinkClientTest, KeepsAndPostsOnlyGatewaysOfItsOwnGroup)
{
    struct Case {
        const char *name;
        Profile profile;
        bool kept;
    };
    Profile other_group = Primary(5001);
    other_group.group = GROUP + 1;
    Profile no_shared_bit = Primary(5002);
    no_shared_bit.capability = 0x04;
    Profile no_capability = Primary(5003);
    no_capability.capability = 0;
    Profile not_primary = Primary(5004);
    not_primary.role = 2;  // the state machine picks primaries, not the link
    const Case cases[] = {
        {"own group", Primary(), true},
        {"another group", other_group, false},
        {"no capability bit in common", no_shared_bit, false},
        {"capability 0", no_capability, false},
        {"own device id", Primary(OWN_DID), false},
        {"another role", not_primary, true},
    };
    for (const Case &c : cases) {
        sdk.OnServiceFound(Service(CentralBase::profile_to_string(c.profile)));
        const std::vector<std::string> expect =
            c.kept ? std::vector<std::string>{"profile " + std::to_string(c.profile.did)} : std::vector<std::string>{};
        EXPECT_EQ(central.Posted(), expect) << c.name;
        EXPECT_EQ(Connect(link, c.profile.did), c.kept ? brivel::LINK_CONNECT_STARTED : brivel::LINK_NO_SUCH_SERVICE)
            << c.name;
    }
    // A service without application data is no gateway of the group.
    sdk.OnServiceFound(Service(""));
    EXPECT_TRUE(central.Posted().empty());
}

TEST_F(LinkClientTest, StatusesBecomeEventsAndALinkStatusForgetsTheServices)
{
    struct Case {
        int status;
        int event;
    } cases[] = {
        {brivel::LINK_DISCONNECTED, brivel::EV_DISCONNECTED},
        {brivel::LINK_REMOTE_DISCONNECTED, brivel::EV_DISCONNECTED},
        {brivel::LINK_RUNTIME_LOST, brivel::EV_RUNTIME_LOST},
        {brivel::LINK_REJECTED, brivel::EV_REJECTED},
        {brivel::LINK_CONNECT_FAILED, brivel::EV_CONNECT_FAILED},
    };
    for (const Case &c : cases) {
        sdk.OnServiceFound(Service(CentralBase::profile_to_string(Primary())));
        sdk.OnServerConnected();
        EXPECT_EQ(central.Posted(), (std::vector<std::string>{"profile 4242", "event 0"})) << c.status;
        sdk.OnLinkStatus(c.status);
        EXPECT_EQ(central.Posted(), std::vector<std::string>{"event " + std::to_string(c.event)}) << c.status;
        // Found before the status: unknown until discovery finds it again.
        EXPECT_EQ(Connect(link, PRIMARY_DID), brivel::LINK_NO_SUCH_SERVICE) << c.status;
        EXPECT_EQ(link.SendData(CentralBase::peer_data_t()), -1) << c.status;
    }

    // Only a failed discovery reaches the state machine (it retries after a pause); a started,
    // stopped or other result does not.
    sdk.OnDiscoveryStatus(-9);
    EXPECT_EQ(central.Posted(), std::vector<std::string>{"event 4"});
    for (int code : {1, 2, -13, -5}) sdk.OnDiscoveryStatus(code);
    EXPECT_TRUE(central.Posted().empty());
}

TEST_F(LinkClientTest, NothingIsSentBeforeTheServerConnectsAndBadBlocksStayOut)
{
    EXPECT_EQ(link.SendData(CentralBase::peer_data_t()), -1);
    size_t mark = brivel_test::LogMark();
    sdk.OnServerDataIn(std::string("\xff\xff\xff", 3));
    EXPECT_TRUE(central.Posted().empty());
    EXPECT_EQ(brivel_test::Count(brivel_test::LogSince(mark), "parse_app_data invalid"), 1u);
}

}  // namespace link_client_test
