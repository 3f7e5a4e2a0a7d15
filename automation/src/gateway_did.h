// The gateway's own device id, as the bridge application reports it when it registers its
// channel; empty until then.
#pragma once

#include <string>

extern std::string gateway_did;
