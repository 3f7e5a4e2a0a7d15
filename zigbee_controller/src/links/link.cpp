// Choice of the coordinator link: the only place that compares the configured chip family.
#include "links/link.h"

#include "zconfig.h"

namespace {

ZLINK_tsOps no_link(void)
{
    ZLINK_tsOps s = {};
    s.pcManufacturer = " ";
    return s;
}

}  // namespace

const ZLINK_tsOps ZLINK_sNoLinkOps = no_link();

namespace {

const ZLINK_tsOps *link_of(uint8_t u8Chip)
{
    switch (u8Chip) {
    case ZCFG_CHIP_JN5169:
    case ZCFG_CHIP_JN5189:
        return &ZNXP_sLinkOps;
    case ZCFG_CHIP_EFR32MG:
        return &ZSICL_sLinkOps;
    default:
        return &ZLINK_sNoLinkOps;
    }
}

const ZLINK_tsOps *s_psLink;
uint8_t s_u8LinkChip;

}  // namespace

const ZLINK_tsOps *ZLINK_psGet(void)
{
    uint8_t u8Chip = ZCFG_u8GetChip();
    if (!s_psLink || u8Chip != s_u8LinkChip) {
        s_psLink = link_of(u8Chip);
        s_u8LinkChip = u8Chip;
    }
    return s_psLink;
}
