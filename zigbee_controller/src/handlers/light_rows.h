// The light handler's describe table (light_rows.cpp).
#pragma once

#include <stddef.h>

#include "protocol/bacnet/zapi.h"

#define ZDEV_LIGHT_FLAG_CONFIGURE 0x0400  // reporting configured by the handler at initialisation

extern const ZDEV_tsDevAttributeDescribe ZdevLight_asDescribe[];
extern const size_t ZdevLight_uDescribeRows;
