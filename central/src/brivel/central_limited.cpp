/*
 * Joins the C entry points to a CentralClient that looks for the primary and keeps the link to it.
 * The opaque handle is a CentralLimited pointer in disguise, and each entry point checks it for
 * null before casting it back. What the primary sends comes from the client through OnDataIn and
 * deliver to the caller's on_data. What the caller sends is packed into a frame and handed to the
 * link on the caller's own thread, without passing through the central's queue.
 */
#include "brivel/central_limited.h"

#include <chrono>
#include <string>
#include <thread>

#include "brivel/link_rux_client.h"
#include "brivel/log.h"

namespace {
// The source revision the build passes in, without a macro of this file's own that would reach
// the sources after it in the library's unit.
#ifdef BRIVEL_SOURCE_REVISION
const char kCentralLimitedRevision[] = BRIVEL_SOURCE_REVISION;
#else
const char kCentralLimitedRevision[] = "unknown";
#endif
}  // namespace

namespace brivel {

CentralLimited::CentralLimited(const profile_t &own, const central_client_ops &ops, void *user,
                               std::unique_ptr<PrimaryLink> link)
    : CentralBase(static_cast<int>(CENTRAL_QUEUE_CAPACITY), own), ops_(ops), user_(user)
{
    // The client gets this object twice: as the central it works on and as the callback it reports
    // to. A null link makes it build its own.
    client_.reset(new CentralClient(this, this, std::move(link)));
    Log::info("%s", "CentralLimited");
}

CentralLimited::~CentralLimited()
{
    Log::info("~CentralLimited");
    // Reset by hand so the client goes while the callbacks and the user pointer still exist. It is
    // declared before them, so leaving it to member order would destroy it after them.
    client_.reset();
}

CentralBase::profile_t CentralLimited::own_profile(const central_ids &ids)
{
    profile_t p;
    p.did = ids.did;
    // The link keeps only services whose profile carries this same group, so uid and homeid decide
    // which gateways can become the primary.
    p.group = generate_group_id(ids.uid, ids.homeid);
    p.role = ROLE_LIMITED;
    p.fixed = 1;
    p.capability = 1;
    return p;
}

int CentralLimited::Run() { return client_->Run(ROLE_LIMITED); }

void CentralLimited::Stop(int reason)
{
    if (reason == 1) Log::info("limited killed");
    client_->Stop(reason);
}

void CentralLimited::OnConnected(const profile_t &primary)
{
    Log::info("connected to primary %llu", static_cast<unsigned long long>(primary.did));
    if (ops_.on_connected != nullptr) ops_.on_connected(primary.did, user_);
}

bool CentralLimited::OnDisconnected()
{
    Log::info("disconnected");
    if (ops_.on_disconnected != nullptr) ops_.on_disconnected(-1, user_);
    // Asks the client to look for a primary again, so losing the link does not end Run.
    return true;
}

void CentralLimited::OnDataIn(const peer_data_t &frame) { deliver(frame, ops_, user_); }

void CentralLimited::deliver(const peer_data_t &frame, const central_client_ops &ops, void *user)
{
    // Kind 0 is the one kind taken as a publication here; a frame of another kind is logged and
    // dropped before any parsing.
    if (frame.kind != 0) {
        Log::error("%s unkown: %d", "OnDataIn", frame.kind);
        return;
    }
    MipsClient::message_t pub;
    if (!parse_remote_mips_pub(frame, pub) || ops.on_data == nullptr) return;
    central_mips_msg msg {};
    // The C message only borrows its strings and payload from pub, which is gone when deliver
    // returns. A handler that wants to keep them must copy them inside on_data.
    msg.id = pub.id;
    msg.source = pub.source.c_str();
    msg.ret_topic = pub.ret_topic.c_str();
    msg.payload = reinterpret_cast<const uint8_t *>(pub.payload.data());
    msg.payload_len = static_cast<int>(pub.payload.size());
    ops.on_data(pub.topic.c_str(), &msg, user);
}

void CentralLimited::OnGwStatusChange(const MessageMips::gw_status_t &) {}

}  // namespace brivel

using brivel::CentralLimited;

namespace {
// The cast must name exactly the type that central_client_create cast from. The class has two
// bases, so going through one of them could give a different address.
CentralLimited *role_of(central_client *handle) { return reinterpret_cast<CentralLimited *>(handle); }
}  // namespace

extern "C" {

central_client *central_client_create(const central_ids *ids, const central_client_ops *ops, void *user)
{
    brivel::Log::info("Version: %s(%s)", brivel::CENTRAL_LIB_VERSION_TEXT, kCentralLimitedRevision);
    if (ids == nullptr || ops == nullptr) return nullptr;
    CentralLimited::profile_t own = CentralLimited::own_profile(*ids);
    brivel::Log::info("I'm %llu @ %llu", static_cast<unsigned long long>(own.did),
                      static_cast<unsigned long long>(own.group));
    // The callback table is copied into the object, so the caller's struct may go away after this
    // call; what user points to must outlive the client.
    return reinterpret_cast<central_client *>(new CentralLimited(own, *ops, user));
}

void central_client_destroy(central_client *handle)
{
    if (handle == nullptr) return;
    // Holds the caller for a second. Run must have returned before the delete, because it works on
    // the client that is freed here.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    delete role_of(handle);
}

int central_client_run(central_client *handle)
{
    if (handle == nullptr) return 0;
    return role_of(handle)->Run();
}

void central_client_stop(central_client *handle)
{
    if (handle == nullptr) return;
    role_of(handle)->Stop(1);
}

int central_client_send(central_client *handle, const char *topic, const central_mips_msg *msg)
{
    if (handle == nullptr || topic == nullptr || msg == nullptr) return -1;
    brivel::MipsClient::message_t m;
    m.id = msg->id;
    m.topic = topic;
    m.source = msg->source != nullptr ? msg->source : "local";
    m.ret_topic = msg->ret_topic != nullptr ? msg->ret_topic : "";
    // A null payload or a length of zero or less sends an empty payload instead of failing the
    // call.
    if (msg->payload != nullptr && msg->payload_len > 0)
        m.payload.assign(reinterpret_cast<const char *>(msg->payload), static_cast<size_t>(msg->payload_len));
    CentralLimited::peer_data_t frame;
    CentralLimited::compose_remote_mips_pub(m, frame, 0);
    // SendData gives -1 while there is no connection, the same value as for a null argument above.
    return role_of(handle)->client().link().SendData(frame);
}

const char *central_client_version(central_client *handle)
{
    if (handle == nullptr) return "";
    // Built when the client registered with the runtime; asking here could hold the caller for
    // the runtime's whole answer time.
    return brivel::LinkRuxUtils::cached_version();
}

}  // extern "C"
