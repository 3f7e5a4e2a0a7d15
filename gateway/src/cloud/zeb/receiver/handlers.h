// The handlers of the receiver's method table, one file per family; each family registers its
// rows into the table of the receiver it is given. Handlers run on the loop thread.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {

class Receiver;

// All families below.
void RegisterReceiverHandlers(Receiver& receiver);
// Join window, removal, device lists and models, coordinator queries and settings.
void RegisterDeviceAdminHandlers(Receiver& receiver);
// Time zone, reboot, telnet, Wi-Fi, network information, soft token, debug bridge, virtual reports.
void RegisterSystemHandlers(Receiver& receiver);
// Gateway and sub-device firmware updates.
void RegisterFirmwareHandlers(Receiver& receiver);
// Status notices, time, peer registrations, store flush and data frames.
void RegisterLocalPeerHandlers(Receiver& receiver);

// Runs `body`; an exception it throws is logged as a warning, `prefix` ("Exception:") followed by
// its text, and the request is given up.
void GuardHandler(const char* prefix, const std::function<void()>& body);

}  // namespace velk
