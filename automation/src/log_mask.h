// Hub messages carry secrets: LAN device tokens ("token", "parent_token") and rule pushes whose
// frames hold rules with tokens inside. What the hub link logs of a message goes through here.
#pragma once

#include <string>

#include "json.h"

// The message as compact text with every "token" and "parent_token" value, at any depth, shown
// as "***", and the "data" of a rule frame shown only by its length.
std::string masked_text(const json &message);

// The same for a text to be sent; a text that is not JSON, or nested deeper than the engine
// takes, is shown only by its length.
std::string masked_text(const std::string &text);
