// The device-type tags of the heartbeat (100 to 202): per tag an ordered list of rules, each naming
// the device families it applies to, the property it fills and how the value is formed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Which module's model-key match decides a rule's keys.
typedef enum {
    HB_FAM_KEY = 0,  // the model key itself, no family
    HB_FAM_IAS,
    HB_FAM_AC,
    HB_FAM_PLUG,
    HB_FAM_SWITCH,
    HB_FAM_SCENE,
    HB_FAM_CURTAIN,
    HB_FAM_LOCK,
    HB_FAM_LIGHT,
    HB_FAM_USABLE,  // any usable model of the model table
    HB_FAM_ANY,     // every device
} ZdevHeartBeat_teFamily;

// How a rule forms its value; b is the first value byte, uN the little-endian value of N bits.
typedef enum {
    HB_FORM_B = 0,
    HB_FORM_U16,
    HB_FORM_U32,
    HB_FORM_U64,
    HB_FORM_PCT,      // (b + 1, 255 stays) x 100 / 255
    HB_FORM_F1000,    // the 32 bits as a single float, times 1000
    HB_FORM_F100I,    // that float times 100 as an integer (type 0x23)
    HB_FORM_FB,       // b as a single float (type 0x39)
    HB_FORM_U16X100,  // u16 x 100 (type 0x23)
    HB_FORM_U32X100,  // u32 x 100 (type 0x23)
    HB_FORM_NONE,     // the rule decides: no item
    HB_FORM_CURTAIN_BITS,
    HB_FORM_LIGHT_366,
    HB_FORM_IAS_55,
    HB_FORM_LIGHT_391_PAIR,
    HB_FORM_AC_PACKED,
    HB_FORM_IAS_FLAGS,
    HB_FORM_HEX4,  // "%04x" of u16 (type 0x41)
    HB_FORM_HEX2,  // "%02x" of b (type 0x41)
    HB_FORM_IAS_164,
    HB_FORM_IAS_165,
    HB_FORM_LOG48,
} ZdevHeartBeat_teForm;

#define HB_RULE_KEYS 16

typedef struct {
    uint8_t u8Tag;
    uint8_t u8Family;  // ZdevHeartBeat_teFamily
    uint16_t au16Keys[HB_RULE_KEYS];  // ends at the first 0
    uint16_t u16PropertyId;
    uint8_t u8Form;      // ZdevHeartBeat_teForm
    uint8_t u8DataType;  // 0: the entry's own type
    uint8_t bOnlyFloat;  // the rule applies only to an entry of type 0x39
} ZdevHeartBeat_tsTagRule;

extern const ZdevHeartBeat_tsTagRule ZdevHeartBeat_asTagRules[];
extern const size_t ZdevHeartBeat_uTagRuleCount;
