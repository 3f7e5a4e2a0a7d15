// ZCL address of a peer: a group, a short (network) address or an IEEE address.
#pragma once

#include <stdint.h>

#define ZCL_ADDR_MODE_GROUP 1
#define ZCL_ADDR_MODE_SHORT 2
#define ZCL_ADDR_MODE_IEEE 3
#define ZCL_ADDR_MODE_BROADCAST 4

typedef struct {
    uint32_t u32Mode;   // ZCL_ADDR_MODE_*
    uint64_t u64Value;  // modes 1, 2, 4: the 16-bit address in the low half; mode 3: the IEEE address
} ZCL_tsAddress;
