// The remote-method layer's parts for the service managers that are given none: installed as the
// program loads, so every manager made after main starts finds them. The build names
// ruxrt_rmi_service_ports on every link of the runtime's core, so this file is never left out of
// a program that makes a service manager.
#include "appmanager/app_manager.h"
#include "rmi_framework/event_station.h"
#include "rmi_framework/rmi_controller.h"
#include "rmi_framework/rmi_governors.h"
#include "service_manager/service_ports.h"

extern "C" {
extern const int ruxrt_rmi_service_ports;
const int ruxrt_rmi_service_ports = 1;
}

namespace rux {
namespace {

struct ServicePortsInstaller {
  ServicePortsInstaller();
} service_ports_installer;

ServicePortsInstaller::ServicePortsInstaller() {
  ServicePortMakers makers;
  makers.controller = [] { return std::unique_ptr<IRmiController>(new rmi::RMIController()); };
  makers.station = [](ServiceManagerV2* manager) {
    return std::unique_ptr<IEventStation>(new event::EventStation(manager));
  };
  makers.processController = []() -> IRmiController* { return &rmi::RMIController::GetInstance(); };
  makers.wireProcessController = [](ServiceManagerV2* manager, IAppManager* apps) {
    rmi::RMIController::GetInstance().init(manager, apps, rmi::RealTransports());
  };
  InstallServicePortMakers(std::move(makers));
}

}  // namespace
}  // namespace rux
