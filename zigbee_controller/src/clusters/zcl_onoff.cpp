// On/Off attribute handler and the press tracker (see zcl_onoff.h).
#include "clusters/zcl_onoff.h"

#include <list>

#include "clusters/zcl_attribute_handle.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"
#include "zcl/zcl_data_info.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Turns the down and up reports of wireless switches into click, held and released values. The
// attribute handler sends a switch's 0 to pressed, which tracks the button and starts a hold
// timer, and its 1 to released, which ends the tracking. Up at 250 ms gives one click; up at 900
// ms gives held at 400 ms and released at 900 ms. Timer callbacks and reports share one unlocked
// list, so all calls must come from the same thread. Other attributes, kinds and devices go to the
// common handler.
struct Press {
    uint32_t u32Id;  // what the entry's timer is bound to
    uint16_t u16ShortId;
    uint8_t u8Endpoint;
    uint8_t u8Held;
    // Set to 0 once the timer has fired.
    uint16_t u16TimerId;
};

std::list<Press> s_lPresses;
uint32_t s_u32NextId = 1;
ZclOnOff_tpfnPressReport s_pfnReport;

// Wireless switches and remotes of the maker.
const uint32_t s_au32SwitchKeys[] = {1, 27, 133, 373, 374};

// The device is looked up again by short id, since it may have left the registry while the hold
// timer ran; the press is then dropped. A registered report function replaces the device handler
// rather than adding to it.
void press_report(uint16_t u16Short, uint8_t u8Endpoint, uint8_t u8Value)
{
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByShortId(u16Short);
    if (!psDev) {
        return;
    }
    ZLOG_INFO("switch 0x%04x.%d press 0x%02x", u16Short, u8Endpoint, u8Value);
    if (s_pfnReport) {
        s_pfnReport(psDev, u8Endpoint, u8Value);
        return;
    }
    const ZCL_tsAttributeDataInfo *psInfo = ZclOnOff_psAttributeDataInfoFind(0x0000);
    if (psInfo) {
        ZSDEV_iSubDevAttributeReport(psDev, 0x0006, psInfo, u8Endpoint, &u8Value);
    }
}

std::list<Press>::iterator find(uint16_t u16Short, uint8_t u8Endpoint)
{
    for (auto it = s_lPresses.begin(); it != s_lPresses.end(); ++it) {
        if (it->u16ShortId == u16Short && it->u8Endpoint == u8Endpoint) {
            return it;
        }
    }
    return s_lPresses.end();
}

// The timer carries the entry's id instead of a pointer, so a timer that outlives its entry finds
// nothing and does no harm to the list.
void hold_cb(uint16_t u16TimerId, uintptr_t uId)
{
    for (Press &p : s_lPresses) {
        if (p.u32Id == (uint32_t)uId) {
            if (p.u16TimerId == u16TimerId) {
                p.u16TimerId = 0;
            }
            // Marked before reporting, so the later release is reported as released and not as a
            // click.
            p.u8Held = 1;
            press_report(p.u16ShortId, p.u8Endpoint, ZCL_PRESS_HELD);
            return;
        }
    }
}

uint16_t hold_timer(uint32_t u32Id)
{
    return ZTIMER_vCreat(ZCL_PRESS_HOLD_MS, 1, 0, hold_cb, u32Id);
}

void pressed(uint16_t u16Short, uint8_t u8Endpoint)
{
    auto it = find(u16Short, u8Endpoint);
    if (it != s_lPresses.end()) {
        // A new press of the same button before it went up restarts its wait.
        ZTIMER_vRemove(it->u16TimerId);
        it->u8Held = 0;
        // The entry keeps its id, so the new timer still finds it.
        it->u16TimerId = hold_timer(it->u32Id);
        return;
    }
    Press p = {s_u32NextId++, u16Short, u8Endpoint, 0, 0};
    // After the counter wraps, 0 is skipped as an id.
    if (s_u32NextId == 0) {
        s_u32NextId = 1;
    }
    p.u16TimerId = hold_timer(p.u32Id);
    s_lPresses.push_back(p);
}

void released(uint16_t u16Short, uint8_t u8Endpoint)
{
    auto it = find(u16Short, u8Endpoint);
    // A release with no tracked press, such as when the down report was lost, still counts as a
    // click.
    if (it == s_lPresses.end()) {
        press_report(u16Short, u8Endpoint, ZCL_PRESS_CLICK);
        return;
    }
    // Read before the erase, which invalidates the iterator. The entry is gone by the time the
    // report runs.
    bool bHeld = it->u8Held != 0;
    ZTIMER_vRemove(it->u16TimerId);
    s_lPresses.erase(it);
    press_report(u16Short, u8Endpoint, bHeld ? ZCL_PRESS_RELEASED : ZCL_PRESS_CLICK);
}

}  // namespace

bool ZclOnOff_bSwitchModel(uint32_t u32ModelKey)
{
    for (uint32_t k : s_au32SwitchKeys) {
        if (k == u32ModelKey) {
            return true;
        }
    }
    return false;
}

void ZclOnOff_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                              uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader) {
        return;
    }
    if (u8Kind == ZCL_GENERAL_REPORT_ATTR && u16AttributeId == 0x0000 && pu8Value) {
        ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
        if (psDev && psDev->psDevObject && ZclOnOff_bSwitchModel(psDev->psDevObject->u32ModelKey)) {
            psDev->psDevObject->u8Zseq = psHeader->u8Seq;
            uint16_t u16Short = psDev->psDevObject->u16ShortId;
            if (pu8Value[0] == 0) {
                pressed(u16Short, psHeader->u8SrcEndpoint);
            } else if (pu8Value[0] == 1) {
                released(u16Short, psHeader->u8SrcEndpoint);
            }
            // Switch reports end here, so their raw 0 and 1 do not reach the common handler;
            // values other than 0 and 1 are dropped.
            return;
        }
    }
    ZclCommon_vAttribteHandle(u8Kind, psHeader, u16AttributeId, u8DataType, pu8Value);
}

void ZclOnOff_vSetPressReport(ZclOnOff_tpfnPressReport pfn)
{
    s_pfnReport = pfn;
}

int ZclOnOff_iPressCount(void)
{
    return (int)s_lPresses.size();
}

void ZclOnOff_vPressClear(void)
{
    // Timers are removed before the list is cleared, because the entries hold the only record of
    // their ids.
    for (Press &p : s_lPresses) {
        ZTIMER_vRemove(p.u16TimerId);
    }
    s_lPresses.clear();
}
