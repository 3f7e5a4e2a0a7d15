// Rule translation (see automate_rule.h).
#include "automation/automate_rule.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "automation/automate_agent.h"
#include "devices/device.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"
#include "zlog.h"

namespace {

// Builds the automation messages out of a JSON rule whose keys are mostly numeric strings.
// Automate_CreateAutomateMsg hands key "2" to the condition builder and key "4" to the action
// builder. For each entry both builders resolve the device and resource into an Automate_tsDevFun,
// which a condition then passes through the special-value step and an action through the command
// step before its fields are copied. A missing or wrongly typed key reads as 0 or null, and an
// entry that does not resolve stays in the list without cluster data. Messages are assembled from
// separate heap blocks, so they have to be released with the free functions here.
double rule_num_of(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valuedouble : 0;
}

// Tells a stored 0 from an absent key, which rule_num_of reports alike.
bool has_num(const cJSON *o, const char *k)
{
    return cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(o, k));
}

// The returned text still belongs to the JSON tree and lives only as long as it does, so anything
// kept in a message has to be duplicated.
const char *text_of(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// A value text read as a decimal number (0 when there is none).
long dec_of(const char *s)
{
    // strtol stops at the first character that is not a digit: "12x" gives 12, while "on" and
    // "0x10" both give 0.
    return s ? strtol(s, nullptr, 10) : 0;
}

// Missing, wrongly typed and empty lists all become null, so a builder that gets past this has at
// least one entry to allocate for.
const cJSON *items_of(const cJSON *psSet)
{
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(psSet, "3");
    return (cJSON_IsArray(a) && cJSON_GetArraySize(a) > 0) ? a : nullptr;
}

// Accepts null because a message may have been built without conditions. The timespan is the one
// block an item owns besides itself, and n_content covers filled slots only, so a list cut short
// by a failed allocation is released correctly.
void free_conditions(Conditions *c)
{
    if (c == nullptr) return;
    for (size_t i = 0; i < c->n_content; i++) {
        free(c->content[i]->timespan);
        free(c->content[i]);
    }
    free(c->content);
    free(c);
}

// Action items built here own no further heap blocks, so one free per item is enough.
void free_actions(Actions *a)
{
    if (a == nullptr) return;
    for (size_t i = 0; i < a->n_content; i++) free(a->content[i]);
    free(a->content);
    free(a);
}

bool model_in(uint32_t k, std::initializer_list<uint32_t> l)
{
    for (uint32_t x : l) {
        if (x == k) return true;
    }
    return false;
}

}  // namespace

uint64_t Automate_u64IeeeOfDid(const char *pcDid)
{
    const char *dot = pcDid ? strchr(pcDid, '.') : nullptr;
    // Parsing ends at the first character that is not a hex digit, so "a.1F.2" gives 0x1F.
    return dot ? strtoull(dot + 1, nullptr, 16) : 0;
}

// Resolves in two steps: the model key and the parsed resource name give a property id, and that
// property on the device's short address gives endpoint, cluster and attribute. On a late failure
// the property and device ids are already written, so the record is usable only after a 0. The
// command fields are never set here; callers must zero the record first.
int Automate_vDevFunByResourceId(const char *pcDid, const char *pcResName, Automate_tsDevFun *f)
{
    if (pcDid == nullptr || pcResName == nullptr || f == nullptr) return -1;
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByDid(pcDid);
    if (psDev == nullptr || psDev->psDevObject == nullptr) {
        ZLOG_INFO("device not find !");
        return -1;
    }
    ZDEV_tsDevObject *d = psDev->psDevObject;
    uint8_t t = 0, i = 0;
    uint16_t p = 0;
    BACNET_vStrResourceIdParse(pcResName, &t, &i, &p);
    BACNET_tsMatchRow row;
    if (BACNET_iMatchListFindByBacnet(d->u32ModelKey, t, i, p, &row) != 0) return -1;
    f->u16PropertyId = row.u16DevPropertyId;
    f->u16DeviceId = d->u16DeviceID;
    const ZDEV_tsDevAttributeDescribe *psRow =
        ZSDEV_psDevAttributeDescribeFindByProperty({ZCL_ADDR_MODE_SHORT, d->u16ShortId}, f->u16PropertyId);
    if (psRow == nullptr) return -1;
    f->u8EndPoint = psRow->u8EndPoint;
    f->u16Cluster = psRow->u16Cluster;
    f->u16Attribute = psRow->u16Attribute;
    const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(f->u16Cluster, f->u16Attribute);
    // An attribute without an information row still resolves, with data type 0.
    f->u8DataType = psInfo ? psInfo->u8DataType : 0;
    return 0;
}

// Each branch sets the command and its flag together through a comma expression, so both depend on
// the same if. When nothing matches, the record is unchanged and the action stays an attribute
// write.
void Automate_vDevFunCommand(Automate_tsDevFun *f, const char *pcValue)
{
    if (f == nullptr) return;
    long v = dec_of(pcValue);
    switch (f->u16Cluster) {
    // Level Control: a write of the current level becomes command 4, Move to Level (with On/Off).
    case 0x0008:
        if (f->u16Attribute == 0x0000) f->u16Command = 4, f->u8HasCommand = 1;
        break;
    case 0x0300:
        // Color Control: colour temperature becomes command 10, Move to Color Temperature, and
        // either of the X and Y coordinates becomes command 7, Move to Color.
        if (f->u16Attribute == 0x0007) {
            f->u16Command = 10, f->u8HasCommand = 1;
        } else if (f->u16Attribute == 0x0003 || f->u16Attribute == 0x0004) {
            f->u16Command = 7, f->u8HasCommand = 1;
        }
        break;
    case 0x0006:
        // The On/Off command number is the value itself: 0 off, 1 on, 2 toggle. Only the low byte
        // counts, so 257 selects 1, while 3 selects no command.
        if (f->u16Attribute == 0x0000 && (v & 0xFF) <= 2) f->u16Command = (uint16_t)(v & 0xFF), f->u8HasCommand = 1;
        break;
    default:
        ZLOG_INFO("Automation is not currently supported !");
        break;
    }
}

// The cube families: the gesture named by the value, and its comparison (the rotation reads the
// analog cluster on endpoint 3).
static int cube_gesture(Automate_tsDevFun *f, const char *v, uint32_t *pu32Value, int32_t *pi32Op, int *pbHasOp)
{
    // The flag is needed beside the operator because 0 is an operator in its own right, used for
    // the model 1047 buttons.
    auto op = [&](int32_t o) {
        *pi32Op = o;
        *pbHasOp = 1;
    };
    *pu32Value = 0;
    // Other properties of these models report a handled value of 0, so the caller does not parse
    // the text either.
    if (f->u16PropertyId != 256) return 1;
    // An operator of -1 means the gesture does not impose one and the rule's own key "6" applies.
    // "flip180" gives 128 with operator 6, while "swing" gives 1 with the rule's operator.
    static const struct {
        const char *name;
        uint32_t value;
        int32_t op;
    } k_gestures[] = {{"flip90", 64, 6},    {"flip180", 128, 6}, {"move", 256, 6}, {"tap_twice", 512, 6},
                      {"shake_air", 0, -1}, {"swing", 1, -1},    {"alert", 2, -1}, {"free_fall", 3, -1}};
    // The value stays 0 and the attribute stays as resolved; only cluster, type (0x39,
    // single-precision float) and endpoint move.
    if (strcmp(v, "rotate") == 0) {
        op(20);
        f->u16Cluster = 0x000C, f->u8DataType = 0x39, f->u8EndPoint = 3;
        return 1;
    }
    // A name not in the table leaves value 0 and no operator, yet still counts as handled.
    for (const auto &g : k_gestures) {
        if (strcmp(v, g.name) == 0) {
            *pu32Value = g.value;
            if (g.op >= 0) op(g.op);
        }
    }
    return 1;
}

// Model 1047: its button (property 271) and gesture (256) codes, given as decimal numbers.
static int model_1047_value(Automate_tsDevFun *f, const char *v, uint32_t *pu32Value, int32_t *pi32Op, int *pbHasOp)
{
    auto op = [&](int32_t o) {
        *pi32Op = o;
        *pbHasOp = 1;
    };
    long n = dec_of(v);
    if (f->u16PropertyId == 271) {
        // Button codes 0 to 5 map to 0x400 plus the code, so "3" is compared as 0x403 against the
        // Multistate Input present value. Any other code passes through as a plain number with the
        // resolved cluster and the rule's operator.
        if (n >= 0 && n <= 5) {
            *pu32Value = (uint32_t)(0x400 + n);
            op(0);
            f->u16Cluster = 0x0012, f->u16Attribute = 0x0055, f->u8DataType = 0x21, f->u8EndPoint = 2;
        } else {
            *pu32Value = (uint32_t)n;
        }
        return 1;
    }
    if (f->u16PropertyId == 256) {
        // Maps the rule's gesture code to the number compared on the device: 1 becomes 0x81 with
        // operator 6, and 20 becomes 2 with the rule's operator. The value is preset to the code
        // itself, so a code missing from the table passes unchanged.
        static const struct {
            long in;
            uint32_t out;
            int32_t op;
        } k_map[] = {{0, 0x40, 6}, {1, 0x81, 6}, {2, 0x102, 6}, {17, 0x211, 6},
                     {3, 0, -1},   {29, 1, -1},  {20, 2, -1},   {28, 4, -1}};
        *pu32Value = (uint32_t)n;
        // 0x3F800000 is the bit pattern of the float 1.0, which matches data type 0x39 set below.
        if (n == 16) {
            *pu32Value = 0x3F800000u;
            op(2);
            f->u16Cluster = 0x000C, f->u8DataType = 0x39, f->u8EndPoint = 3;
            return 1;
        }
        for (const auto &m : k_map) {
            if (m.in == n) {
                *pu32Value = m.out;
                if (m.op >= 0) op(m.op);
            }
        }
        return 1;
    }
    if (n < 0) return 0;
    *pu32Value = (uint32_t)n;
    return 1;
}

// Needs a record already filled by Automate_vDevFunByResourceId, since it decides by the property
// id and may rewrite cluster, attribute, type and endpoint. The model is checked before the Zigbee
// device id, so the listed models never reach the switch mapping at the end.
int Automate_vDevFunSpecialHandle(const char *pcDid, const char *pcResName, Automate_tsDevFun *f, const char *pcValue,
                                  uint32_t *pu32Value, int32_t *pi32Op, int *pbHasOp)
{
    (void)pcResName;
    ZDEV_tsDevObject *d = pcDid ? ZDEV_psDeviceFindByDid(pcDid) : nullptr;
    if (d == nullptr) {
        ZLOG_INFO("device not find !");
        return 0;
    }
    const char *v = pcValue ? pcValue : "";
    if (model_in(d->u32ModelKey, {8, 31, 68, 390, 1028})) return cube_gesture(f, v, pu32Value, pi32Op, pbHasOp);
    if (d->u32ModelKey == 1047) return model_1047_value(f, v, pu32Value, pi32Op, pbHasOp);
    // Only On/Off Switch (0x0000) and On/Off Light Switch (0x0103) devices use the press codes
    // below.
    if (d->u16DeviceID != 0x0000 && d->u16DeviceID != 0x0103) return 0;
    uint16_t pid = f->u16PropertyId;
    if (!(pid == 1 || (pid >= 11 && pid <= 18) || pid == 21)) return 0;
    // Translates press codes without touching the operator: "5" becomes 2 and "17" becomes 255.
    // For other codes the 0 returned makes the caller use the decimal number as it is.
    switch (dec_of(v)) {
    case 4:
        *pu32Value = 1;
        return 1;
    case 5:
        *pu32Value = 2;
        return 1;
    case 16:
        *pu32Value = 0;
        return 1;
    case 17:
        *pu32Value = 255;
        return 1;
    default:
        return 0;
    }
}

// Returns null for an empty list or when the list itself cannot be allocated. If a single item
// cannot be allocated, the loop stops and the shorter list is returned.
Conditions *Automate_CreateConditions(const cJSON *psSet)
{
    const cJSON *arr = items_of(psSet);
    if (arr == nullptr) {
        ZLOG_INFO("[%s]%d\n", __func__, __LINE__);
        return nullptr;
    }
    size_t n = (size_t)cJSON_GetArraySize(arr);
    Conditions *c = (Conditions *)calloc(1, sizeof *c);
    if (c == nullptr) return nullptr;
    // The init call overwrites the whole struct with its defaults, so it has to come before any
    // field is set.
    conditions__init(c);
    c->relation = (int32_t)rule_num_of(psSet, "5");
    c->content = (ConditionItem **)calloc(n, sizeof(ConditionItem *));
    if (c->content == nullptr) {
        free(c);
        return nullptr;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, arr)
    {
        ConditionItem *ci = (ConditionItem *)calloc(1, sizeof *ci);
        if (ci == nullptr) break;
        condition_item__init(ci);
        ci->type = (int32_t)rule_num_of(e, "12");
        const char *did = text_of(e, "14");
        const char *res = text_of(e, "11");
        const char *val = text_of(e, "13");
        ci->ieee = Automate_u64IeeeOfDid(did);
        int32_t op = 0;
        int bHasOp = 0;
        Automate_tsDevFun f = {};
        if (res != nullptr && Automate_vDevFunByResourceId(did, res, &f) == 0) {
            uint32_t v = 0;
            // Has to run before the record is copied, because it can redirect it: a "rotate"
            // gesture moves the condition to cluster 0x000C on endpoint 3.
            int bSpecial = Automate_vDevFunSpecialHandle(did, res, &f, val, &v, &op, &bHasOp);
            ci->cluster = f.u16Cluster;
            ci->attribute = f.u16Attribute;
            ci->endpoint = f.u8EndPoint;
            ci->datatype = f.u8DataType;
            ci->value = bSpecial ? v : (uint32_t)dec_of(val);
        } else {
            ZLOG_INFO("device fun not find !");
            ci->value = 0;
        }
        // Precedence of the comparison, lowest first: key "6", then the operator chosen by the
        // special handling, then 20 when key "53" is 1.
        ci->op = bHasOp ? op : (int32_t)rule_num_of(e, "6");
        if (rule_num_of(e, "53") == 1) ci->op = 20;
        // A ready span in "29" wins over the pair "7" and "15". From "08:00" to "18:00" gives
        // "08:00-18:00", and a missing end gives "08:00-". The 2 extra bytes hold the dash and the
        // terminator.
        const char *from = text_of(e, "7"), *to = text_of(e, "15"), *span = text_of(e, "29");
        if (span != nullptr && span[0] != '\0') {
            ci->timespan = strdup(span);
        } else if (from != nullptr && from[0] != '\0') {
            size_t len = strlen(from) + (to ? strlen(to) : 0) + 2;
            ci->timespan = (char *)malloc(len);
            if (ci->timespan) snprintf(ci->timespan, len, "%s-%s", from, to ? to : "");
        }
        ci->delay = (int32_t)rule_num_of(e, "30");
        // Three flags in one number: "33" is bit 0, "8" is bit 1 and "31" is bit 2, so "33" and
        // "31" together give 5.
        ci->cndmap = (rule_num_of(e, "33") == 1 ? 1 : 0) | (rule_num_of(e, "8") == 1 ? 2 : 0) | (rule_num_of(e, "31") == 1 ? 4 : 0);
        ZLOG_DEBUG("conditions cluster : %04x, attribute : %04x, ep : %02x,  datatype : %02x, value : %d,  opt : %02x\n",
                   ci->cluster, ci->attribute, ci->endpoint, ci->datatype, (int)ci->value, ci->op);
        c->content[c->n_content++] = ci;
    }
    return c;
}

// Follows the same allocation and failure rules as the conditions, but values are plain decimal
// numbers and the lighting clusters may switch to commands.
Actions *Automate_CreateActions(const cJSON *psSet)
{
    const cJSON *arr = items_of(psSet);
    if (arr == nullptr) {
        ZLOG_INFO("[%s]%d\n", __func__, __LINE__);
        return nullptr;
    }
    size_t n = (size_t)cJSON_GetArraySize(arr);
    Actions *a = (Actions *)calloc(1, sizeof *a);
    if (a == nullptr) return nullptr;
    actions__init(a);
    a->content = (ActionItem **)calloc(n, sizeof(ActionItem *));
    if (a->content == nullptr) {
        free(a);
        return nullptr;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, arr)
    {
        ActionItem *ai = (ActionItem *)calloc(1, sizeof *ai);
        if (ai == nullptr) break;
        action_item__init(ai);
        ai->type = (int32_t)rule_num_of(e, "12");
        // The presence flag keeps an explicit delay of 0 in the packed message; an absent or
        // negative delay is left out.
        if (has_num(e, "10") && rule_num_of(e, "10") >= 0) {
            ai->has_delaytime = 1;
            ai->delaytime = (uint32_t)rule_num_of(e, "10");
        }
        const char *did = text_of(e, "14");
        const char *res = text_of(e, "11");
        const char *val = text_of(e, "13");
        ai->ieee = Automate_u64IeeeOfDid(did);
        // Zeroing matters: u8HasCommand is read below even when no command was selected.
        Automate_tsDevFun f = {};
        if (res != nullptr && Automate_vDevFunByResourceId(did, res, &f) == 0) {
            ai->cluster = f.u16Cluster;
            ai->has_attribute = 1;
            ai->attribute = f.u16Attribute;
            ai->endpoint = f.u8EndPoint;
            ai->datatype = f.u8DataType;
            // A command replaces the attribute set just above, so an item carries one or the
            // other. On/Off with value "1" ends as command 1 without an attribute; value and data
            // type stay.
            Automate_vDevFunCommand(&f, val);
            if (f.u8HasCommand) {
                ai->has_command = 1;
                ai->command = f.u16Command;
                ai->has_attribute = 0;
                ai->attribute = 0;
            }
            ZLOG_DEBUG("ClusterId:0x%04x  Attribute:0x%04x hasCommand:%d Command:%d", f.u16Cluster, f.u16Attribute,
                       f.u8HasCommand, f.u16Command);
        } else {
            ZLOG_INFO("device fun not find !");
        }
        ai->value = (uint32_t)dec_of(val);
        ai->serialnum = (uint32_t)rule_num_of(e, "9");
        // Overrides the type taken from key "12".
        if (rule_num_of(e, "28") == 1) ai->type = 30;
        const char *ref = text_of(e, "26");
        int32_t lid = 0;
        // The linkage id is sent only if the referenced rule is found.
        if (ref != nullptr && Automate_iLinkageIdOfRule(ref, &lid) == 0) {
            ai->has_linkageid = 1;
            ai->linkageid = lid;
        }
        a->content[a->n_content++] = ai;
    }
    return a;
}

// Returns null only for a null rule or a failed allocation of the message itself; empty condition
// or action lists leave null members instead.
AutomateMessage *Automate_CreateAutomateMsg(const cJSON *psRule)
{
    if (psRule == nullptr) return nullptr;
    AutomateMessage *m = (AutomateMessage *)calloc(1, sizeof *m);
    if (m == nullptr) return nullptr;
    automate_message__init(m);
    // -1 marks a rule without a device linkage id, keeping it distinct from a stored 0.
    m->linkageid = has_num(psRule, "devLinkageId") ? (int32_t)rule_num_of(psRule, "devLinkageId") : -1;
    m->cnds = Automate_CreateConditions(cJSON_GetObjectItemCaseSensitive(psRule, "2"));
    m->acts = Automate_CreateActions(cJSON_GetObjectItemCaseSensitive(psRule, "4"));
    m->time = (uint32_t)rule_num_of(psRule, "21");
    m->validitytime = (int32_t)rule_num_of(psRule, "22");
    m->enable = (int32_t)rule_num_of(psRule, "23");
    return m;
}

// Also takes partly built messages, since both list functions accept null.
void Automate_vAutomateMsgFree(AutomateMessage *m)
{
    if (m == nullptr) return;
    free_conditions(m->cnds);
    free_actions(m->acts);
    free(m);
}

DeleteList *Automate_CreateDeleteList(const cJSON *psArray)
{
    if (!cJSON_IsArray(psArray) || cJSON_GetArraySize(psArray) == 0) {
        ZLOG_INFO("delete list is empty !");
        return nullptr;
    }
    size_t n = (size_t)cJSON_GetArraySize(psArray);
    DeleteList *l = (DeleteList *)calloc(1, sizeof *l);
    if (l == nullptr) return nullptr;
    delete_list__init(l);
    l->content = (DeleteItem **)calloc(n, sizeof(DeleteItem *));
    if (l->content == nullptr) {
        free(l);
        return nullptr;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, psArray)
    {
        DeleteItem *d = (DeleteItem *)calloc(1, sizeof *d);
        if (d == nullptr) break;
        delete_item__init(d);
        // An entry that is not a number still takes a slot, with id 0.
        d->linkageid = cJSON_IsNumber(e) ? (int32_t)e->valuedouble : 0;
        l->content[l->n_content++] = d;
    }
    return l;
}

void Automate_vDeleteListFree(DeleteList *l)
{
    if (l == nullptr) return;
    for (size_t i = 0; i < l->n_content; i++) free(l->content[i]);
    free(l->content);
    free(l);
}

// The library allocated this list while unpacking, so it is released with the library's own
// function and the same null allocator, not with Automate_vDeleteListFree.
int Automate_iDeleteListPrint(const uint8_t *pu8Data, size_t len)
{
    DeleteList *l = delete_list__unpack(nullptr, len, pu8Data);
    if (l == nullptr) {
        ZLOG_WARN("error unpacking incoming message");
        return -1;
    }
    for (size_t i = 0; i < l->n_content; i++) ZLOG_DEBUG("delete automate id:%d \n", l->content[i]->linkageid);
    delete_list__free_unpacked(l, nullptr);
    ZLOG_DEBUG("Deserialize end!");
    return 0;
}
