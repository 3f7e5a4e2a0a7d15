// Cloud and local commands on the spec properties and actions of Zigbee 3.0 devices:
// "get_properties", "set_properties" and "action". Each request is collected in one
// CloudZ30Request that answers once, when every entry is answered or after 10 seconds; an entry
// naming a device the gateway does not hold is answered "did error" and the others go on.
#pragma once

namespace velk {

class Receiver;

void RegisterSpecPropertyHandlers(Receiver& receiver);

}  // namespace velk
