// The connecting side's security exchanges with an advertising peer: transport pairing (attribute
// 8) and authentication (attribute 13), and the connection request object. Each exchange writes,
// then reads, and checks the answer at once; it holds its caller's thread until the read returns.
//
// Pairing draws a fresh nonce Na for every exchange, so two pairings of the same two devices
// never agree on the same key. The compare value is derived exactly as the advertising side
// derives the number it shows (empty nonce), so both users see the same six digits. No key,
// nonce or password reaches a log line.
//
// The two exchanges are built in remote_app_server_pairing.cpp beside the server's pairing step;
// the request object in app_security.cpp.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "appmanager/remote_server_port.h"

namespace rux {

class AppCurrSetting;

// Pairs with the peer of ep over the governor of level and stores the new key in ep (server
// security type 0). A key that replaces a different stored one clears ep's trusted flag: the app
// decides again whether to trust the peer. 0, -1 on content, or the write's code.
// compareValue receives the compare value of a successful pairing.
int PairOnTrans(IRemoteServerPort& port, uint16_t app, const EndpointPtr& ep, int level, std::string* compareValue);

// Proves that both sides hold ep's key. 0, -1, or the write's code.
int AuthOnTrans(IRemoteServerPort& port, uint16_t app, const EndpointPtr& ep, int level);

// "%02x%02x%02x" of the first three bytes; empty for a value of three bytes or fewer.
std::string CompareNumberOf(const std::string& compareValue);

// The request object of a connection request, as sent: the settings serialised in the peer's
// encoding, passed through the endpoint's transport encryption and base64 encoded.
std::string BuildRequestObject(const std::string& name, const std::string& idHash, const EndpointPtr& ep,
                               const std::shared_ptr<AppCurrSetting>& curr,
                               const std::shared_ptr<AppCurrSetting>& target, const char* connLevel);
// The same object for the log: the settings serialised without their password items and without
// encryption, so the text never carries a secret whether transport encryption is on or not.
std::string RequestObjectForLog(const std::string& name, const std::string& idHash, const EndpointPtr& ep,
                                const std::shared_ptr<AppCurrSetting>& curr,
                                const std::shared_ptr<AppCurrSetting>& target, const char* connLevel);

// A copy of the setting without the password items (IP_AP_PWD, WIFI_P2P_PWD, WIFI_SOFTAP_PWD).
std::shared_ptr<AppCurrSetting> WithoutPasswords(const std::shared_ptr<AppCurrSetting>& s);

}  // namespace rux
