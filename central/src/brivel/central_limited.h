// The limited secondary role of this gateway in its home's central group: it looks for the
// primary, connects to it and relays bus publications over that link, and never becomes a
// primary. The procedural part reaches it only through the entry points of central_client_api.h.
#pragma once

#include <memory>

#include "brivel/central_base.h"
#include "brivel/central_client.h"
#include "central_client_api.h"

namespace brivel {

constexpr const char CENTRAL_LIB_VERSION_TEXT[] = "0.4.3";

class CentralLimited : public CentralBase, public CentralClientCallback {
 public:
    CentralLimited(const profile_t &own, const central_client_ops &ops, void *user,
                   std::unique_ptr<PrimaryLink> link = nullptr);
    ~CentralLimited() override;

    int Run() override;
    void Stop(int reason) override;
    void OnConnected(const profile_t &primary) override;
    bool OnDisconnected() override;
    void OnDataIn(const peer_data_t &frame) override;
    void OnGwStatusChange(const MessageMips::gw_status_t &status) override;

    CentralClient &client() { return *client_; }
    // The own profile of the limited role for these ids.
    static profile_t own_profile(const central_ids &ids);
    // A frame from the primary to on_data: only publications that parse reach it.
    static void deliver(const peer_data_t &frame, const central_client_ops &ops, void *user);

 private:
    std::unique_ptr<CentralClient> client_;
    central_client_ops ops_;
    void *user_;
};

}  // namespace brivel
