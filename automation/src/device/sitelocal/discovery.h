// Discovery: the engine's registry of site-local devices, the sub-devices of other programs
// (bridge 32, Bluetooth side 2, gateway application 4) that reach the engine only through the hub.
// It gives every new device one SiteLocalPort, serves the methods through which owners announce,
// time out and withdraw devices and push reports, and routes each report to the port of its did.
#pragma once

#include <ev.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "agent.h"
#include "device/sitelocal/port.h"
#include "logger.h"

namespace device {
namespace sitelocal {

class Discovery : public PortOwner {
public:
    // Largest number of dids "local.query_dev" answers as a list.
    static constexpr size_t QUERY_LIST_MAX = 15;
    static constexpr double FALLBACK_CALL_TIMEOUT = 5.0;
    static constexpr double FALLBACK_BATCH_TIME = 7.0;

    // A discovery serving its methods on agent; agent and record outlive it.
    Discovery(hovo::Agent &agent, const GatewayInfoChange &record);
    ~Discovery();
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    void assign(Device &device);
    hovo::Agent &hub() override { return agent_; }
    const GatewayInfoChange &record() const override { return record_; }
    void removePort(SiteLocalPort *port) override;
    json feedMessage(int from, const std::string &did, const std::string &method, const json &params,
                     const std::string &model);
    void feedTTLAdvise(Channel SiteLocalPort::*channel, const json &params);

    json onPropertiesChanged(const json &params);
    json onEventOccured(const json &params);
    json onBleEvent(int from, const json &params);
    json onQueryDev(int from, const json &params);
    json onAddDev(int from, const json &params);
    json onDeleteDev(int from, const json &params);
    json onOfflineDev(int from, const json &params) { return onDeleteDev(from, params); }
    json onDeleteAllBtDev(int from, const json &params);

    void cleanPromiseList();
    std::shared_ptr<SiteLocalPort> port(const std::string &did);

private:
    static void rpcTimerCb(struct ev_loop *, ev_timer *w, int);
    void localRpcPromiseTimeoutCb();
    void reRegisterAll();

    Logger logger_{"SiteLocalDiscovery"};
    hovo::Agent &agent_;
    const GatewayInfoChange &record_;
    std::map<std::string, std::weak_ptr<SiteLocalPort>> ports_;
    boost::signals2::connection connection_;
    std::vector<std::unique_ptr<hovo::MethodRef>> methods_;
    std::list<std::shared_ptr<hovo::RPCPromise>> list_rpc_promise_;
    ev_timer rpc_timer_;
};

}  // namespace sitelocal
}  // namespace device
