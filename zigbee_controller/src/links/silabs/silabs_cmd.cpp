// Silicon Labs host link: cluster commands, ZDO requests and vendor coordinator commands as the
// host's command texts (see silabs_link.h).
#include <string.h>

#include "devices/device.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_transfer.h"
#include "tool/utility.h"
#include "zcl/zcl.h"
#include "zlog.h"

#define GROUP_LIST 1

// Puts the host back to manufacturer code 0 if another code is remembered, and adds nothing
// otherwise. The remembered code is cleared as soon as the entry is queued, so call this only on a
// list that is going to be published, and before the cluster command is added.
static void mfg_zero(ZSICL_tsCommandList &l)
{
    if (ZSICL_u16RememberedMfgCode() != 0) {
        l.add("commandcli", "zcl mfg-code 0x0000", false);
        ZSICL_vRememberMfgCode(0);
    }
}

// Adds the entry that sends the command text queued before it, so it must come last in the list.
// In the group form the target is the low 16 bits of the address value and u16Short is ignored:
// group 0x0012 with endpoint 1 gives "send_multicast 0x0012 1". Any other address mode gives a
// unicast to u16Short.
static void send_to(ZSICL_tsCommandList &l, const ZCL_tsZclHeader *h, uint16_t u16Short, bool bGroupForm)
{
    if (bGroupForm && h->sAddress.u32Mode == ZCL_ADDR_MODE_GROUP) {
        l.add("commandcli", ZSICL_sFormat("send_multicast 0x%04x %d", (uint16_t)h->sAddress.u64Value, h->u8DstEndpoint));
    } else {
        l.add("commandcli", ZSICL_sFormat("send 0x%04x 1 %d", u16Short, h->u8DstEndpoint));
    }
}

// The middle entry of a command that is preceded by a manufacturer-code entry of 0 and followed by
// the group or unicast send entry.
static int plain(const ZCL_tsZclHeader *h, uint16_t u16Short, const std::string &text)
{
    ZSICL_tsCommandList l;
    mfg_zero(l);
    l.add("commandcli", text);
    send_to(l, h, u16Short, true);
    // The result of publish goes back unchanged; ZSICL_iZclSendClusterCmdInstance takes 0 as sent.
    return l.publish(nullptr);
}

static int not_supported(void)
{
    log_output(ZLOG_LEVEL_INFO, "[%s]: %d not supported\n", "ZSICL_iZclSendClusterCmdInstance", __LINE__);
    return -1;
}

static int groups(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p)
{
    // Only commands 0, 1 and 3 have a verb. Any other identifier leaves the pointer null and is
    // refused before a list is built.
    const char *pcVerb = p.u32CmdId == 0 ? "add" : p.u32CmdId == 1 ? "view" : p.u32CmdId == 3 ? "remove" : nullptr;
    if (!pcVerb) {
        return not_supported();
    }
    ZSICL_tsCommandList l;
    // Adding takes one more argument than the other two verbs, a pair of braces left empty here:
    // group 3 gives "zcl group add 0x0003 {}", while viewing it gives "zcl group view 0x0003".
    l.add("commandcli", p.u32CmdId == 0 ? ZSICL_sFormat("zcl group add 0x%04x {}", p.sGroup.u16GroupId)
                                        : ZSICL_sFormat("zcl group %s 0x%04x", pcVerb, p.sGroup.u16GroupId));
    l.add("commandcli", ZSICL_sFormat("send 0x%04x 1 %d", (uint16_t)h->sAddress.u64Value, h->u8DstEndpoint));
    return l.publish(nullptr);
}

// The text is chosen before the list exists, so an unsupported command returns without anything
// queued.
static int scenes(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p)
{
    const auto &s = p.sScene;
    std::string text;
    switch (p.u32CmdId) {
    case 0: {
        // more than 64 extension bytes do not fit the host's text: the braces stay empty
        std::string ext = s.pu8Ext && s.u16ExtLength <= 64 ? ZSICL_sHex(s.pu8Ext, s.u16ExtLength) : std::string();
        // A missing extension pointer also leaves the last braces empty. The transition time is
        // printed in decimal here but in hexadecimal for recall below: 10 appears as "10" here and
        // as "0x000a" there.
        text = ZSICL_sFormat("zcl scene add 0x%04x %d %d {} {%s}", s.u16GroupId, s.u8SceneId, s.u16TransitionTime,
                             ext.c_str());
        break;
    }
    case 1:
        text = ZSICL_sFormat("zcl scene view 0x%04x %d", s.u16GroupId, s.u8SceneId);
        break;
    case 2:
        text = ZSICL_sFormat("zcl scene remove 0x%04x %d", s.u16GroupId, s.u8SceneId);
        break;
    case 5:
        text = ZSICL_sFormat("zcl scene recall 0x%04x %d 0x%04x", s.u16GroupId, s.u8SceneId, s.u16TransitionTime);
        break;
    default:
        return not_supported();
    }
    ZSICL_tsCommandList l;
    l.add("commandcli", text);
    send_to(l, h, (uint16_t)h->sAddress.u64Value, true);
    return l.publish(nullptr);
}

// The maker's private cluster: the whole ZCL frame as a raw command.
static int raw_private(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p, uint16_t u16Short)
{
    // The manufacturer code travels inside the frame text, so the remembered code is neither read
    // nor changed on this path.
    const auto &v = p.sPrivate;
    const uint8_t u8Fc = 0x15;  // cluster-specific, manufacturer-specific, client to server, no default response
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d: %02x, %02x\n", "ZSICL_iSendZclApsMessage", __LINE__, __func__,
               __LINE__, u8Fc, 0x15);
    // The header bytes go in the order they have on the air, with the manufacturer code low byte
    // first. Code 0x1234, sequence 5 and command 2 give "15 34 12 05 02", and the payload bytes
    // follow, each with a leading space.
    std::string frame = ZSICL_sFormat("%02x %02x %02x %02x %02x", u8Fc, h->u16ManufacturerCode & 0xFF,
                                      h->u16ManufacturerCode >> 8, h->u8Seq, v.u8CmdId);
    // A null data pointer skips the loop whatever the length says, and the header is then sent
    // alone.
    for (uint8_t i = 0; v.pu8Data && i < v.u8Length; i++) {
        frame += ZSICL_sFormat(" %02x", v.pu8Data[i]);
    }
    ZSICL_tsCommandList l;
    l.add("commandcli", ZSICL_sFormat("raw 0x%04x {%s}", h->u16ClusterId, frame.c_str()));
    l.add("commandcli", ZSICL_sFormat("send 0x%04x 1 %d", u16Short, h->u8DstEndpoint));
    return l.publish(nullptr);
}

// A cluster the host link sends nothing for: the command counts as done.
#define NOTHING_SENT 1

static int identify(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p, uint16_t u16Short)
{
    // Only command 0 is translated; any other identifier fails with -1 and no log line.
    if (p.u32CmdId != 0) {
        return -1;
    }
    ZSICL_tsCommandList l;
    mfg_zero(l);
    l.add("commandcli", ZSICL_sFormat("zcl identify id %d", p.sIdentify.u16IdentifyTime));
    l.add("commandcli", ZSICL_sFormat("send 0x%04x 1 %d", u16Short, h->u8DstEndpoint));
    return l.publish(nullptr);
}

// Commands 0 and 4 read the move-to-level payload, 2 and 6 the step payload. The options mask and
// override are passed on for command 0 alone. Level 128 over time 10 gives "mv-to-level 128 10 0
// 0" for command 0 with zero options, and "o-mv-to-level 128 10" for command 4.
static int level_control(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p, uint16_t u16Short)
{
    switch (p.u32CmdId) {
    case 0:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl level-control mv-to-level %d %d %d %d", p.sMoveToLevel.u8Level,
                                   p.sMoveToLevel.u16TransitionTime, p.sMoveToLevel.u8OptionsMask,
                                   p.sMoveToLevel.u8OptionsOverride));
    case 2:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl level-control setp %d %d %d", p.sLevelStep.u8StepMode, p.sLevelStep.u8StepSize,
                                   p.sLevelStep.u16TransitionTime));
    case 4:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl level-control o-mv-to-level %d %d", p.sMoveToLevel.u8Level,
                                   p.sMoveToLevel.u16TransitionTime));
    case 6:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl level-control o-setp %d %d %d", p.sLevelStep.u8StepMode,
                                   p.sLevelStep.u8StepSize, p.sLevelStep.u16TransitionTime));
    default:
        return -1;
    }
}

static int colour_control(const ZCL_tsZclHeader *h, const ZCL_tuClusterPayload &p, uint16_t u16Short)
{
    // The labels are decimal: 10 is 0x0A and 76 is 0x4C in the usual ZCL notation. An identifier
    // outside this list is refused with -1.
    switch (p.u32CmdId) {
    case 7:
        // Arguments go as X, Y, transition time, options mask and override, all in decimal: X 100,
        // Y 200, time 10 and zero options give "movetocolor 100 200 10 0 0".
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl color-control movetocolor %d %d %d %d %d", p.sMoveToColor.u16X,
                                   p.sMoveToColor.u16Y, p.sMoveToColor.u16TransitionTime, p.sMoveToColor.u8OptionsMask,
                                   p.sMoveToColor.u8OptionsOverride));
    case 10:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl color-control movetocolortemp %d %d %d %d", p.sMoveToColorTemp.u16Mireds,
                                   p.sMoveToColorTemp.u16TransitionTime, p.sMoveToColorTemp.u8OptionsMask,
                                   p.sMoveToColorTemp.u8OptionsOverride));
    case 76:
        return plain(h, u16Short,
                     ZSICL_sFormat("zcl color-control movetocolortemp %d %d %d %d %d",
                                   (int)p.sStepColorTemp.u32StepMode, p.sStepColorTemp.u16StepSize,
                                   p.sStepColorTemp.u16MinMireds, p.sStepColorTemp.u16MaxMireds,
                                   p.sStepColorTemp.u16TransitionTime));
    default:
        return -1;
    }
}

// Resolves the target and hands the command to the builder for its cluster. It has three kinds of
// result: 0 for published, a negative value for refused or failed, and NOTHING_SENT for clusters
// that produce no host command. Only ZSICL_iZclSendClusterCmdInstance should call it, because that
// function turns NOTHING_SENT into success.
static int send_cluster_cmd(const ZCL_tsClusterCmd *psCmd)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    const ZCL_tuClusterPayload &p = psCmd->uPayload;
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", "ZSICL_iZclSendClusterCmdInstance", __LINE__);
    uint64_t u64Mac = ZDEV_u64GetMacByAddr(h->sAddress);
    int iShort = ZDEV_u16GetShortIdByAddr(h->sAddress);
    // A lookup result of 0 or below becomes 0, which the check below reads as an unknown short
    // address.
    uint16_t u16Short = iShort > 0 ? (uint16_t)iShort : 0;
    // Either identifier is enough to go on. A group address needs neither, as send_to takes the
    // group from the address itself.
    if (u64Mac == 0 && u16Short == 0 && h->sAddress.u32Mode != ZCL_ADDR_MODE_GROUP) {
        log_output(ZLOG_LEVEL_INFO, "[%s]: %d %s mac and shortId is NULL\n\n", "ZSICL_iZclSendClusterCmdInstance",
                   __LINE__, "ZSICL_iZclSendClusterCmdInstance");
        return -1;
    }
    switch (h->u16ClusterId) {
    case ZCL_CLUSTER_IDENTIFY:
        return identify(h, p, u16Short);
    case ZCL_CLUSTER_GROUPS:
        return groups(h, p);
    case ZCL_CLUSTER_SCENES:
        return scenes(h, p);
    case ZCL_CLUSTER_ONOFF: {
        static const char *const s_apcOnOff[] = {"off", "on", "toggle"};
        // This bound protects the three-entry name table below; the identifier is used directly as
        // its index.
        if (p.u32CmdId > 2) {
            return -1;
        }
        return plain(h, u16Short, ZSICL_sFormat("zcl on-off %s", s_apcOnOff[p.u32CmdId]));
    }
    case ZCL_CLUSTER_LEVEL:
        return level_control(h, p, u16Short);
    case ZCL_CLUSTER_OTA:
        // The transfer is armed before the notification goes out, because an image notify invites
        // the device to start asking for an image.
        ZSICL_vTransferArm(u64Mac, u16Short);
        return ZSICL_iZclSendOtaNotify(u64Mac, u16Short, h, p);
    case ZCL_CLUSTER_DOOR_LOCK:
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d:/***can't suppot***/\n", "ZSICL_iZclSendClusterCmdInstance",
                   __LINE__, "ZSICL_iZclSendClusterCmdInstance", h->u16ClusterId);
        return NOTHING_SENT;
    case ZCL_CLUSTER_COLOUR:
        return colour_control(h, p, u16Short);
    case ZCL_CLUSTER_IAS_ZONE:
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", "ZSICL_iZclSendClusterCmdInstance", __LINE__,
                   "ZSICL_iZclSendClusterCmdInstance", h->u16ClusterId);
        return NOTHING_SENT;
    case ZCL_CLUSTER_PRIVATE:
        return raw_private(h, p, u16Short);
    // A cluster without a case is reported as done and leaves no log line of its own, so a new
    // cluster needs its own case before anything reaches the device.
    default:
        return NOTHING_SENT;
    }
}

int ZSICL_iZclSendClusterCmdInstance(ZCL_tsClusterCmd *psCmd)
{
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    int iRet = send_cluster_cmd(psCmd);
    // This comes before the flag is touched: with nothing sent, no new number will be announced,
    // and the header keeps its stamp.
    if (iRet == NOTHING_SENT) {
        return 0;
    }
    if (iRet == 0) {
        // The host numbers every transmission anew, a resend too, and announces the number before
        // sending. A recorded command sent again waits for that announcement to stamp it; kept on
        // its first number, the device's answer to the resend would find no record.
        psCmd->psHeader->u8Flags &= (uint8_t)~ZCL_HDR_FLAG_STAMPED;
    }
    // A failed send also returns with the stamped flag unchanged, since only a result of 0 clears
    // it.
    return iRet;
}

// ---------------------------------------------------------------- ZDO and vendor commands

static uint8_t clamp_channel(uint8_t c)
{
    // Limits the channel to 11 to 26, the 2.4 GHz range of IEEE 802.15.4: 5 becomes 11, 15 stays,
    // and 30 becomes 26.
    return c <= 10 ? 11 : c > 26 ? 26 : c;
}

// The host's commands that open the network (plainly, with an install code, or to one joining device) or
// close it. A mode the host has no command for, or an install code it cannot take, is refused (-1).
static int permit_join_commands(const ZDO_tsZdoCmd *psCmd, ZSICL_tsCommandList *l)
{
    const auto &j = psCmd->uPayload.sPermitJoin;
    // Duration 0 closes the network whatever the join mode is; the mode and the install code are
    // not looked at.
    if (j.u8Duration == 0) {
        l->add("command", "plugin network-creator-security close-network");
        return 0;
    }
    // Modes 2 and 4 are the ones that put the install code into their text. A length of 0 passes
    // this check even with a null pointer; a longer code needs both a pointer and a length within
    // ZSICL_INSTALL_CODE_MAX.
    if ((j.u32JoinMode == 2 || j.u32JoinMode == 4) &&
        (j.u8InstallCodeLen > ZSICL_INSTALL_CODE_MAX || (j.u8InstallCodeLen && !j.pu8InstallCode))) {
        // A code the host cannot take is refused, never sent as an empty one.
        ZLOG_PRINT_AS("ZSICL_iZdoSendMessageInstance", ZLOG_LEVEL_WARN, "install code of %u bytes refused",
                      j.u8InstallCodeLen);
        return -1;
    }
    std::string code = ZSICL_sHex(j.pu8InstallCode, j.u8InstallCodeLen);
    switch (j.u32JoinMode) {
    case 1:
        l->add("command", ZSICL_sFormat("velk open-network 0x%02x", j.u8Duration));
        break;
    case 2:
        // The list is marked before the text with the install code is added. Any new mode that
        // carries the code needs the same mark, as mode 4 has.
        l->bSecret = true;
        l->add("command", ZSICL_sFormat("velk open-with-install-code 0x%02x {%s} {%016llx}", j.u8Duration, code.c_str(),
                                        (unsigned long long)j.u64JoinMac));
        break;
    case 3:
        l->add("command", ZSICL_sFormat("velk open-with-cloud-install-code 0x%02x", j.u8Duration));
        break;
    case 4:
        l->bSecret = true;
        l->add("command", ZSICL_sFormat("velk send-nwk-key 0x%04x {%016llx} 0x%04x {%s}", j.u16NewShort,
                                        (unsigned long long)j.u64JoinMac, j.u16ParentShort, code.c_str()));
        break;
    default:
        return -1;
    }
    // Overwrites the local hexadecimal copy once the text has been built from it, so this must
    // stay after the switch. With an empty code the size is 0 and nothing is written.
    memset(&code[0], 0, code.size());
    return 0;
}

// Translates one ZDO or coordinator command into host texts. Most cases fill the shared list,
// which is published once at the end; a case that returns early either refuses the command or
// leaves the publishing to another function.
int ZSICL_iZdoSendMessageInstance(const ZDO_tsZdoCmd *psCmd)
{
    if (!psCmd) {
        return -1;
    }
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", __func__, __LINE__, __func__, psCmd->u16Code);
    // Without an address the target becomes 0; commands meant for the coordinator itself never
    // read it.
    ZCL_tsAddress sAddr = psCmd->psAddress ? psCmd->psAddress->sAddress : ZCL_tsAddress{0, 0};
    uint16_t u16Short = (uint16_t)sAddr.u64Value;
    // An IEEE address has to be looked up, because its low 16 bits are not the short address. A
    // device that is not found gives 0.
    if (sAddr.u32Mode == ZCL_ADDR_MODE_IEEE) {
        int iShort = ZDEV_u16GetShortIdByAddr(sAddr);
        u16Short = iShort > 0 ? (uint16_t)iShort : 0;
    }
    const auto &u = psCmd->uPayload;
    ZSICL_tsCommandList l;
    switch (psCmd->u16Code) {
    case ZDO_IEEE_ADDR_REQ:
        // The short address asked about comes from the payload here, not from the command's
        // address as in the descriptor requests below.
        l.add("commandcli", ZSICL_sFormat("zdo ieee 0x%04x", u.sAddrReq.u16ShortAddr));
        break;
    case ZDO_NODE_DESC_REQ:
        l.add("commandcli", ZSICL_sFormat("zdo node 0x%04x", u16Short));
        break;
    case ZDO_SIMPLE_DESC_REQ:
        l.add("commandcli", ZSICL_sFormat("zdo simple 0x%04x %d", u16Short, u.sSimpleDescReq.u8Endpoint));
        break;
    case ZDO_ACTIVE_EP_REQ:
        l.add("commandcli", ZSICL_sFormat("zdo active 0x%04x", u16Short));
        break;
    case ZDO_BIND_REQ:
        // The last two arguments are 64-bit addresses in 16 hexadecimal digits. The source is
        // taken from the payload as it is, while the destination is looked up from its address.
        l.add("commandcli",
              ZSICL_sFormat("zdo bind 0x%04x %d %d 0x%04x {%016llx} {%016llx}", u16Short, u.sBind.u8SrcEndpoint,
                            u.sBind.u8DstEndpoint, u.sBind.u16ClusterId, (unsigned long long)u.sBind.u64SrcIeee,
                            (unsigned long long)ZDEV_u64GetMacByAddr(u.sBind.sDstAddress)));
        break;
    case ZDO_MGMT_LEAVE_REQ:
        l.add("commandcli",
              ZSICL_sFormat("zdo leave 0x%04x %d %d", u16Short, u.sLeave.u8RemoveChildren, u.sLeave.u8Rejoin));
        break;
    case ZDO_MGMT_PERMIT_JOIN_REQ:
        // A refusal returns before publish, so the host receives nothing for it.
        if (permit_join_commands(psCmd, &l) != 0) return -1;
        break;
    case ZDO_COOR_FORM_NETWORK:
        // ZSICL_iZdoFormNwk builds and publishes its own list; the one declared above stays empty.
        return ZSICL_iZdoFormNwk();
    case ZDO_COOR_FORM_NETWORK_PARAMS:
        l.add("command", ZSICL_sFormat("plugin network-creator form 1 0x%04x 0x%02x 0x%02x", u.sNwkCreate.u16PanId,
                                       0x14, u.sNwkCreate.u8Channel));
        break;
    case ZDO_COOR_DELETE_NETWORK:
        l.add("command", "network leave");
        break;
    case ZDO_COOR_SET_CHANNEL:
        // The channel is limited before it is printed: a request for 0 goes out as "0x0b", channel
        // 11.
        l.add("commandcli", ZSICL_sFormat("network change-channel 0x%02x", clamp_channel(u.sChannel.u8Channel)));
        break;
    case ZDO_COOR_TX_POWER:
        l.add("commandcli",
              ZSICL_sFormat("custom txPower 0x%02x", u.sTxPower.u8Power == 0xFF ? 10 : u.sTxPower.u8Power));
        break;
    case ZDO_COOR_UPGRADE:
        return ZSICL_iZdoNcpUpgrade(psCmd);
    case ZDO_COOR_FACTORY_LQI_TEST:
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", "ZSICL_iZdoFactoryLqiTest", __LINE__, __func__,
                   psCmd->u16Code);
        // The factory test takes its channel from the same payload member as the set-channel
        // command.
        l.add("command", ZSICL_sFormat("velk enter-factory-mode 0x%02x", u.sChannel.u8Channel));
        break;
    case ZDO_COOR_SET_TIME:
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", "ZSICL_iZdoSetTime", __LINE__, __func__, psCmd->u16Code);
        // The width in the format is a minimum, not a limit: a time of 0x2A3B4C5D is printed with
        // all eight digits. The same holds for the manufacturer code below, where 0x1234 is
        // printed in full despite the two-digit width.
        l.add("command", ZSICL_sFormat("velk set-UTC-time 0x%04x", u.sTime.u32Time));
        break;
    case ZDO_COOR_TEMPERATURE:
        l.add("command", "dev get temperature");
        break;
    case ZDO_COOR_MANU_CODE:
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", "ZSICL_iZdoSetManuCode", __LINE__, __func__, psCmd->u16Code);
        l.add("command", ZSICL_sFormat("velk set-manufacturer-code 0x%02x", u.sManuCode.u16Code));
        break;
    // A code without a case returns 0, so the caller cannot tell it from a command that was
    // published.
    default:
        return 0;
    }
    return l.publish(__func__);
}

// Starts a network without naming a PAN id or channel; ZDO_COOR_FORM_NETWORK_PARAMS is the command
// that carries them.
int ZSICL_iZdoFormNwk(void)
{
    ZSICL_tsCommandList l;
    l.add("command", "plugin network-creator start 1");
    return l.publish(__func__);
}

// The return value is only the result of publishing the request; the information itself does not
// come back through this call.
int ZSICL_iGetCoordinatorInfo(void)
{
    ZSICL_tsCommandList l;
    l.add("command", "velk get-gateway-info");
    return l.publish(__func__);
}

int ZSICL_iZclSetOtaPolicy(uint8_t u8Policy)
{
    ZSICL_tsCommandList l;
    // The policy number goes into the text in decimal as given, with no range check here.
    l.add("commandcli", ZSICL_sFormat("plugin ota-server policy query %d", u8Policy));
    return l.publish(__func__);
}

// Sources may be compiled in batches: this file's macros end here.
#undef GROUP_LIST
#undef NOTHING_SENT
