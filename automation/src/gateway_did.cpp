/*
 * Defines the one string that all users of the header share.
 */
#include "gateway_did.h"

std::string gateway_did;
