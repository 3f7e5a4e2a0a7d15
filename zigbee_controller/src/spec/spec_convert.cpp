// Built-in spec templates and the conversion of requests between spec properties and ZCL
// attributes. A failed entry keeps its place with an empty device id and its code, so the caller
// can answer each entry; a zero divisor is a conversion error, never a division.
#include <math.h>
#include <string.h>

#include "spec/spec_value.h"

namespace {

// Searched from the top, by row id in row_find and by cluster and attribute in
// ZSPEC_u32ValueClassGet, where the first match wins. Rows 13 and 57 name the same attribute, as
// do rows 107 and 126; each pair agrees in its other columns, so their order does not matter.
const ZSPEC_tsConvRow k_asRows[] = {
    {1, 0, 0x0000, 1, 0x0004, 0},      {2, 0, 0x0000, 1, 0x0005, 0},      {3, 0, 0x0000, 1, 0x000A, 0},
    {5, 0, 0x0000, 1, 0x0001, 0},      {49, 0, 0x0001, 1, 0x0020, 87},    {6, 0, 0x0006, 0, 0x0000, 16},
    {13, 0, 0x0008, 0, 0x0000, 18},    {15, 0, 0x0300, 0, 0x0007, 19},    {16, 0, 0x0300, 0, 0x0003, 21},
    {18, 0, 0x0009, 3, 0x0000, 2},     {32, 0, 0x0402, 1, 0x0000, 81},    {12, 0, 0x0405, 1, 0x0000, 84},
    {54, 0, 0x0403, 1, 0x0000, 85},    {78, 0, 0x0400, 1, 0x0000, 86},    {125, 0, 0x0406, 1, 0x0000, 16},
    {56, 0, 0x0102, 2, 0x0000, 2},     {57, 0, 0x0008, 0, 0x0000, 18},    {47, 0, 0x0702, 1, 0x0000, 83},
    {102, 0, 0x0B04, 1, 0x050B, 82},   {107, 0, 0x0500, 1, 0x0002, 16},   {126, 0, 0x0500, 1, 0x0002, 16},
};
// Kept apart from k_asRows because row 125 already covers this cluster and attribute as a
// property. Events point here directly, which lets the same attribute appear as an event in one
// template and as a property in another.
const ZSPEC_tsConvRow k_sEventRow = {0x5001, 1, 0x0406, 1, 0x0000, 16};
// Taken for a row id that k_asRows lacks, so that property pointers in a built template are never
// null and can be followed without a check.
const ZSPEC_tsConvRow k_sDefaultRow = {0, 0, 0xFFFF, 0, 0xFFFF, 2};

// One service of the definition: type, endpoint, property row ids, event ids (0 ends a list).
struct ServiceDef {
    // A type of 0 ends the service list; slots that a template leaves out are zero-filled by the
    // initialiser.
    uint32_t type;
    uint8_t ep;
    uint32_t props[6];
    uint32_t events[2];
};
struct TemplateDef {
    uint32_t id;
    // Template 0xC812 fills all five slots, so its list ends with the array and not with a zero
    // type. A longer template needs a larger array here.
    ServiceDef services[5];
};

#define INFO {0x7801, 1, {1, 2, 3, 5}, {}}
#define SW(ep) {0x780C, ep, {6}, {}}
#define POWER {0x780E, 1, {47, 102}, {}}
#define BATT {0x7805, 1, {49}, {}}
// Positions in these lists are the ids seen outside: a service's siid and a property's piid are
// their places counted from 1. In 0xC804 the second switch is siid 3. Inserting or reordering
// entries therefore changes the ids of everything behind them.
const TemplateDef k_asTemplateDefs[] = {
    {0xC801, {INFO, {0x7802, 1, {6, 13}, {}}}},
    {0xC802, {INFO, {0x7802, 1, {6, 13, 15}, {}}}},
    {0xC803, {INFO, SW(1), POWER}},
    {0xC804, {INFO, SW(1), SW(2), POWER}},
    {0xC805, {INFO, {0x7816, 1, {56, 57}, {}}}},
    {0xC806, {INFO, {0x7814, 1, {32, 12, 54}, {}}}},
    {0xC807, {INFO, {0x783D, 1, {78}, {}}}},
    {0xC808, {INFO, SW(1)}},
    {0xC809, {INFO, SW(1), SW(2)}},
    {0xC80A, {INFO, SW(1), POWER}},
    {0xC80B, {INFO, {0x7825, 1, {125}, {}}, BATT}},
    {0xC80C, {INFO, {0x783D, 1, {78}, {}}, BATT}},
    {0xC80D, {INFO, {0x7827, 1, {107}, {}}, BATT}},
    {0xC80E, {INFO, {0x7839, 1, {126}, {}}, BATT}},
    {0xC80F, {INFO, {0x7814, 1, {32, 12, 54}, {}}, BATT}},
    {0xC810, {INFO, SW(1), SW(2), SW(3)}},
    {0xC812, {INFO, SW(1), SW(2), SW(3), POWER}},
    {0xC813, {INFO, {0x7825, 1, {}, {0x5001}}, BATT}},
    {0xC814, {INFO, {0x7802, 1, {6, 13, 15, 16}, {}}}},
};
#undef INFO
#undef SW
#undef POWER
#undef BATT
const size_t k_uTemplateCount = sizeof k_asTemplateDefs / sizeof k_asTemplateDefs[0];

// Filled once by build_templates on the first lookup. ZSPEC_psTemplateFind hands out pointers into
// this array, so its entries must stay in place and unchanged afterwards.
ZSPEC_tsTemplate s_asTemplates[sizeof k_asTemplateDefs / sizeof k_asTemplateDefs[0]];
bool s_bBuilt = false;
ZSPEC_tsLookups s_sLookups = {nullptr, nullptr};

const ZSPEC_tsConvRow *row_find(uint32_t id)
{
    for (const auto &r : k_asRows) {
        if (r.u32RowId == id) return &r;
    }
    return &k_sDefaultRow;
}

// Turns the compact definitions into templates whose properties point straight at conversion rows.
// The limits on services, properties and events keep the writes inside the target arrays even when
// a definition grows.
void build_templates()
{
    for (size_t t = 0; t < k_uTemplateCount; t++) {
        const TemplateDef &d = k_asTemplateDefs[t];
        ZSPEC_tsTemplate &out = s_asTemplates[t];
        memset(&out, 0, sizeof out);
        out.u32TemplateId = d.id;
        for (const ServiceDef &s : d.services) {
            if (s.type == 0 || out.u8ServiceCount >= ZSPEC_SERVICES_MAX) break;
            ZSPEC_tsService &svc = out.asServices[out.u8ServiceCount++];
            svc.u32ServiceType = s.type;
            svc.u8EndPoint = s.ep == 0 ? 1 : s.ep;
            for (uint32_t p : s.props) {
                if (p == 0 || svc.u8PropertyCount >= 8) break;
                svc.apsProperties[svc.u8PropertyCount++] = row_find(p);
            }
            for (uint32_t e : s.events) {
                if (e == 0 || svc.u8EventCount >= 2) break;
                // Only the occupancy event has a row; other event ids convert nothing.
                svc.apsEvents[svc.u8EventCount++] = e == k_sEventRow.u32RowId ? &k_sEventRow : nullptr;
            }
        }
    }
    s_bBuilt = true;
}

// Resolves a device id to its template through the installed lookup. A missing lookup, a null id
// and an unknown template id all give nullptr, which the converters report as ZSPEC_ERR_TEMPLATE
// and ZSPEC_iPrivateSplit treats as private.
const ZSPEC_tsTemplate *device_template(const char *pcDid)
{
    if (s_sLookups.pfnTemplateIdGet == nullptr || pcDid == nullptr) return nullptr;
    return ZSPEC_psTemplateFind(s_sLookups.pfnTemplateIdGet(pcDid));
}

// The target must hold ZSPEC_DID_SIZE bytes. A longer id is cut, and the result is terminated in
// either case.
void copy_did(char *pcDst, const char *pcSrc)
{
    size_t n = strnlen(pcSrc, ZSPEC_DID_SIZE - 1);
    memcpy(pcDst, pcSrc, n);
    pcDst[n] = '\0';
}

// Converting a double outside the int32 range is undefined in C++, so the value is clamped first
// and NaN becomes 0.
int32_t to_i32(double d)
{
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return (-2147483647 - 1);
    return (int32_t)d;
}

// Converts one entry by walking template, service and property row. In template 0xC803, siid 2 and
// piid 1 lead to endpoint 1, cluster 0x0006, attribute 0x0000. On an error psOut may be partly
// filled; the caller clears it.
int spec_to_zcl_one(uint32_t u32Kind, const ZSPEC_tsSpecEntry *psIn, ZSPEC_tsZclEntry *psOut)
{
    const ZSPEC_tsTemplate *t = device_template(psIn->acDid);
    if (t == nullptr) return ZSPEC_ERR_TEMPLATE;
    if (psIn->u16Siid == 0 || psIn->u16Siid > t->u8ServiceCount) return ZSPEC_ERR_SIID;
    const ZSPEC_tsService &svc = t->asServices[psIn->u16Siid - 1];
    if (psIn->u16Piid == 0 || psIn->u16Piid > svc.u8PropertyCount) return ZSPEC_ERR_PIID;
    const ZSPEC_tsConvRow *row = svc.apsProperties[psIn->u16Piid - 1];
    copy_did(psOut->acDid, psIn->acDid);
    psOut->u16EndPoint = svc.u8EndPoint;
    psOut->u16Cluster = row->u16Cluster;
    psOut->u16Attribute = row->u16Attribute;
    psOut->u16RowKind = row->u16RowKind;
    uint32_t cls = row->u32ValueClass;
    // The colour and colour temperature rows have class numbers of their own; callers and the
    // switch below see the common class instead.
    if (cls == ZSPEC_CLASS_COLOUR_ROW) cls = ZSPEC_CLASS_COLOUR;
    if (cls == ZSPEC_CLASS_CT_ROW) cls = ZSPEC_CLASS_CT;
    psOut->u32ValueClass = cls;
    // An acknowledgement passes the result code on and a read needs just the address, so both
    // leave before the value is looked at.
    if (u32Kind == ZSPEC_KIND_REPORT_ACK) {
        psOut->i32Result = psIn->i32Result;
        return 0;
    }
    if (u32Kind == ZSPEC_KIND_READ) return 0;
    double n = psIn->dValue;
    switch (cls) {
    case ZSPEC_CLASS_TEXT:
        memcpy(psOut->uValue.acText, psIn->acText, ZSPEC_TEXT_SIZE);
        psOut->uValue.acText[ZSPEC_TEXT_SIZE - 1] = '\0';
        break;
    case ZSPEC_CLASS_BOOL:
        // The fraction is dropped before the test, so 0.5 counts as off.
        psOut->uValue.i32Value = trunc(n) != 0 ? 1 : 0;
        break;
    case ZSPEC_CLASS_HUNDREDTHS:
    case ZSPEC_CLASS_HUNDREDTHS_81:
    case ZSPEC_CLASS_HUNDREDTHS_84:
        psOut->uValue.dValue = n * 100;
        break;
    case ZSPEC_CLASS_TENTHS:
        psOut->uValue.dValue = n * 10;
        break;
    case ZSPEC_CLASS_LEVEL:
        // Percent to the 0-255 level: 50 gives 127.5, rounded to 128. Converted back in
        // spec_value, 128 gives 50.2 and thus 50 again.
        psOut->uValue.i32Value = to_i32(ZSPEC_dRound(n * 255 / 100));
        break;
    case ZSPEC_CLASS_CT:
        if (n == 0) return ZSPEC_ERR_CONVERT;
        // Kelvin to mireds: 4000 gives 250. Rounding makes some values shift on the way back: 2700
        // becomes 370, which returns as 2703.
        psOut->uValue.i32Value = to_i32(ZSPEC_dRound(1000000 / n));
        break;
    case ZSPEC_CLASS_COLOUR: {
        if (s_sLookups.pfnColourGet != nullptr) s_sLookups.pfnColourGet(&psOut->sColour, psIn->acDid);
        // Negative numbers and NaN become 0 and large ones are clamped before the cast. Black has
        // no chromaticity, so an RGB value of 0 ends in ZSPEC_ERR_CONVERT.
        uint32_t rgb = n <= 0 || !(n == n) ? 0 : n >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)n;
        if (!ZSPEC_bRgbToXy(rgb, &psOut->sColour)) return ZSPEC_ERR_CONVERT;
        break;
    }
    default:
        // Classes below ZSPEC_CLASS_HUNDREDTHS carry an integer and the others a double.
        // spec_value and the property converters pick the union member by the same boundary, so it
        // must stay the same in all of them.
        if (cls < ZSPEC_CLASS_HUNDREDTHS) {
            psOut->uValue.i32Value = to_i32(n);
        } else {
            psOut->uValue.dValue = n;
        }
        break;
    }
    return 0;
}

// The template row of the attribute on its endpoint: an event of the first service that has one, else
// (for rows that may be properties) a property. Its service, property and event numbers count from 1.
const ZSPEC_tsConvRow *template_row(const ZSPEC_tsTemplate *t, const ZSPEC_tsZclEntry *psIn, int *piSiid, int *piPiid,
                                    int *piEiid)
{
    // Services are tried in template order, and within each one events come before properties. A
    // property of an earlier service is therefore found before an event of a later one.
    for (int s = 0; s < t->u8ServiceCount; s++) {
        const ZSPEC_tsService &svc = t->asServices[s];
        // The endpoint tells equal services apart: in template 0xC804 an on/off value from
        // endpoint 2 skips the first switch and matches siid 3.
        if (svc.u8EndPoint != psIn->u16EndPoint) continue;
        for (int e = 0; e < svc.u8EventCount; e++) {
            const ZSPEC_tsConvRow *r = svc.apsEvents[e];
            // An event id without a row is stored as nullptr, so the pointer is tested before use.
            if (r != nullptr && r->u16Cluster == psIn->u16Cluster && r->u16Attribute == psIn->u16Attribute) {
                *piSiid = s + 1;
                *piEiid = e + 1;
                return r;
            }
        }
        // Entries with a row kind of 2 or more can match events but not properties.
        if (psIn->u16RowKind >= 2) continue;
        for (int p = 0; p < svc.u8PropertyCount; p++) {
            const ZSPEC_tsConvRow *r = svc.apsProperties[p];
            if (r->u16Cluster == psIn->u16Cluster && r->u16Attribute == psIn->u16Attribute) {
                *piSiid = s + 1;
                *piPiid = p + 1;
                return r;
            }
        }
    }
    return nullptr;
}

// The attribute's value in the form of the row's value class.
int spec_value(uint32_t cls, const ZSPEC_tsZclEntry *psIn, ZSPEC_tsSpecEntry *psOut)
{
    switch (cls) {
    case ZSPEC_CLASS_TEXT:
        memcpy(psOut->acText, psIn->uValue.acText, ZSPEC_TEXT_SIZE);
        psOut->acText[ZSPEC_TEXT_SIZE - 1] = '\0';
        break;
    case ZSPEC_CLASS_BOOL:
        psOut->dValue = psIn->uValue.i32Value != 0 ? 1.0 : 0.0;
        break;
    case ZSPEC_CLASS_LEVEL:
        // Level back to percent: 255 gives 100 and 128 gives 50.
        psOut->dValue = ZSPEC_dRound((double)psIn->uValue.i32Value * 100 / 255);
        break;
    case ZSPEC_CLASS_CT_ROW:
    case ZSPEC_CLASS_CT:
        // A stored colour temperature of 0 has no kelvin value; it is reported as a conversion
        // error instead of being divided by.
        if (psIn->uValue.i32Value == 0) return ZSPEC_ERR_CONVERT;
        psOut->dValue = ZSPEC_dRound(1000000.0 / psIn->uValue.i32Value);
        break;
    case ZSPEC_CLASS_HUNDREDTHS:
    case ZSPEC_CLASS_HUNDREDTHS_81:
    case ZSPEC_CLASS_HUNDREDTHS_84:
        psOut->dValue = psIn->uValue.dValue / 100;
        break;
    case ZSPEC_CLASS_TENTHS:
        psOut->dValue = psIn->uValue.dValue / 10;
        break;
    case ZSPEC_CLASS_COLOUR_ROW:
    case ZSPEC_CLASS_COLOUR: {
        uint32_t rgb = 0;
        if (!ZSPEC_bXyToRgb(&psIn->sColour, &rgb)) return ZSPEC_ERR_CONVERT;
        psOut->dValue = rgb;
        break;
    }
    default:
        psOut->dValue = cls < ZSPEC_CLASS_HUNDREDTHS ? (double)psIn->uValue.i32Value : psIn->uValue.dValue;
        break;
    }
    return 0;
}

// Finds the row for the attribute, fills in the ids counted from 1 and converts the value. For
// template 0xC813 an occupancy value on endpoint 1 gives siid 2, eiid 1 and piid 0, since a match
// sets either the event or the property number.
int zcl_to_spec_one(uint32_t u32Kind, const ZSPEC_tsZclEntry *psIn, ZSPEC_tsSpecEntry *psOut)
{
    const ZSPEC_tsTemplate *t = device_template(psIn->acDid);
    if (t == nullptr) return ZSPEC_ERR_TEMPLATE;
    if (t->u8ServiceCount == 0) return ZSPEC_ERR_NO_MATCH;
    int siid = 0, piid = 0, eiid = 0;
    const ZSPEC_tsConvRow *row = template_row(t, psIn, &siid, &piid, &eiid);
    if (row == nullptr) return ZSPEC_ERR_NO_MATCH;
    psOut->u16Siid = (uint16_t)siid;
    psOut->u16Piid = (uint16_t)piid;
    psOut->u32Eiid = (uint32_t)eiid;
    psOut->u32ValueClass = row->u32ValueClass;
    copy_did(psOut->acDid, psIn->acDid);
    if (u32Kind == ZSPEC_KIND_READ_RSP) {
        psOut->i32Result = psIn->i32Result;
        // A failed read still counts as converted: the entry keeps its ids and the device's code,
        // and its value stays zero.
        if (psIn->i32Result < 0) return 0;
    } else if (u32Kind == ZSPEC_KIND_WRITE_RSP) {
        psOut->i32Result = psIn->i32Result;
        return 0;
    } else {
        psOut->i32Result = 0;
    }
    return spec_value(row->u32ValueClass, psIn, psOut);
}

}  // namespace

// The table is copied, so the caller's struct need not outlive the call. Passing nullptr removes
// the lookups, after which each entry fails with ZSPEC_ERR_TEMPLATE.
void ZSPEC_vSetLookups(const ZSPEC_tsLookups *psLookups)
{
    if (psLookups == nullptr) {
        s_sLookups = {nullptr, nullptr};
    } else {
        s_sLookups = *psLookups;
    }
}

// Builds the templates on first use, so callers need no set-up call. The pointer stays valid for
// the life of the program.
const ZSPEC_tsTemplate *ZSPEC_psTemplateFind(uint32_t u32TemplateId)
{
    if (!s_bBuilt) build_templates();
    for (const auto &t : s_asTemplates) {
        if (t.u32TemplateId == u32TemplateId) return &t;
    }
    return nullptr;
}

// An attribute without a row gets class 1, so the caller receives a usable class in any case.
uint32_t ZSPEC_u32ValueClassGet(uint16_t u16Cluster, uint16_t u16Attribute)
{
    for (const auto &r : k_asRows) {
        if (r.u16Cluster == u16Cluster && r.u16Attribute == u16Attribute) return r.u32ValueClass;
    }
    return 1;
}

// Converts up to ZSPEC_REQUEST_MAX entries; further ones are dropped. A return of 0 means that the
// request was processed, not that each entry converted: the caller has to look at i32Result of
// every entry.
int ZSPEC_iSpecToZcl(const ZSPEC_tsSpecRequest *psSpec, ZSPEC_tsZclRequest *psZcl)
{
    if (psSpec == nullptr || psZcl == nullptr || psSpec->iCount <= 0) return ZSPEC_ERR_ARG;
    uint32_t k = psSpec->u32Kind;
    if (k != ZSPEC_KIND_READ && k != ZSPEC_KIND_WRITE && k != ZSPEC_KIND_REPORT_ACK) return ZSPEC_ERR_KIND;
    int n = psSpec->iCount > ZSPEC_REQUEST_MAX ? ZSPEC_REQUEST_MAX : psSpec->iCount;
    memset(psZcl, 0, sizeof *psZcl);
    psZcl->u32Kind = k;
    psZcl->iCount = n;
    for (int i = 0; i < n; i++) {
        ZSPEC_tsZclEntry *out = &psZcl->asEntries[i];
        int r = spec_to_zcl_one(k, &psSpec->asEntries[i], out);
        if (r != 0) {
            // The converter may have written the device id and address before it failed; clearing
            // them gives the empty id that marks a failed entry.
            memset(out, 0, sizeof *out);
            out->i32Result = r;
        }
    }
    return 0;
}

// Counterpart of ZSPEC_iSpecToZcl with the same handling of limits and failed entries. The kind in
// the result can differ from the one passed in, so callers should read it from psSpec.
int ZSPEC_iZclToSpec(const ZSPEC_tsZclRequest *psZcl, ZSPEC_tsSpecRequest *psSpec)
{
    if (psZcl == nullptr || psSpec == nullptr || psZcl->iCount <= 0) return ZSPEC_ERR_ARG;
    uint32_t k = psZcl->u32Kind;
    if (k != ZSPEC_KIND_READ_RSP && k != ZSPEC_KIND_WRITE_RSP && k != ZSPEC_KIND_REPORT && k != ZSPEC_KIND_EVENT) {
        return ZSPEC_ERR_KIND;
    }
    int n = psZcl->iCount > ZSPEC_REQUEST_MAX ? ZSPEC_REQUEST_MAX : psZcl->iCount;
    // The input is const, so the rewrite of a zone status is done on a copy of the first entry.
    // Later entries are used as they arrive.
    ZSPEC_tsZclEntry first = psZcl->asEntries[0];
    // An IAS zone status built from a value travels as a report of the zone status attribute.
    if (k == ZSPEC_KIND_EVENT && first.u16Cluster == 0x0500 && first.u16Attribute == 0 && first.u16RowKind == 3) {
        k = ZSPEC_KIND_REPORT;
        first.u16Attribute = 2;
        first.u16RowKind = 1;
    }
    memset(psSpec, 0, sizeof *psSpec);
    psSpec->u32Kind = k;
    psSpec->iCount = n;
    for (int i = 0; i < n; i++) {
        ZSPEC_tsSpecEntry *out = &psSpec->asEntries[i];
        int r = zcl_to_spec_one(k, i == 0 ? &first : &psZcl->asEntries[i], out);
        if (r != 0) {
            memset(out, 0, sizeof *out);
            out->i32Result = r;
        } else if (out->u32Eiid != 0) {
            // One entry that matches an event row is enough to turn the whole request into an
            // event, even if it came in as a report.
            psSpec->u32Kind = ZSPEC_KIND_EVENT;
        }
    }
    return 0;
}

// Moves entries that the device's template does not cover to psPrivate and closes the gaps in
// psSpec. Returns the number moved, which is 0 for a null argument.
int ZSPEC_iPrivateSplit(ZSPEC_tsSpecRequest *psSpec, ZSPEC_tsSpecRequest *psPrivate)
{
    if (psSpec == nullptr || psPrivate == nullptr) return 0;
    memset(psPrivate, 0, sizeof *psPrivate);
    psPrivate->u32Kind = psSpec->u32Kind;
    int keep = 0;
    int n = psSpec->iCount > ZSPEC_REQUEST_MAX ? ZSPEC_REQUEST_MAX : psSpec->iCount;
    for (int i = 0; i < n; i++) {
        const ZSPEC_tsSpecEntry &e = psSpec->asEntries[i];
        const ZSPEC_tsTemplate *t = device_template(e.acDid);
        // Only the service decides. A piid that is out of range inside a known service stays in
        // psSpec and later fails with ZSPEC_ERR_PIID.
        bool priv = t == nullptr || e.u16Siid == 0 || e.u16Siid > t->u8ServiceCount;
        if (priv && psPrivate->iCount < ZSPEC_REQUEST_MAX) {
            psPrivate->asEntries[psPrivate->iCount++] = e;
        } else {
            // keep never runs ahead of i, so compacting in place overwrites no entry that is still
            // to be read.
            psSpec->asEntries[keep++] = e;
        }
    }
    psSpec->iCount = keep;
    return psPrivate->iCount;
}

// ---------------------------------------------------------------- numbers and colour

double ZSPEC_dRound(double d)
{
    return round(d);  // C round(): halves away from zero
}

namespace {

// Undoes the sRGB transfer curve and scales to 0-100: 255 gives 100, and 10 falls on the linear
// part near black and gives about 0.30.
double linearise(double c)
{
    c /= 255.0;
    c = c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
    return c * 100;
}

// The negated test sends NaN to 0 together with negative numbers. The upper limit matters because
// a fraction of 1 scaled by 65536 no longer fits 16 bits.
uint16_t convert_u16_of(double d)
{
    if (!(d > 0)) return 0;
    if (d >= 65535) return 65535;
    return (uint16_t)d;
}

// Intersection of segment p1-p2 with segment p3-p4: 1 and the point when both parameters lie in
// [0, 1]; 2 when the lines are parallel within 2^-23.
int intersect(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4, double *px,
              double *py)
{
    // The denominator is the cross product of the two directions. Near zero the lines are parallel
    // and the divisions below would blow up, hence the early return.
    double den = (x2 - x1) * (y4 - y3) - (y2 - y1) * (x4 - x3);
    if (fabs(den) < 1.0 / 8388608.0) return 2;
    double t = ((x3 - x1) * (y4 - y3) - (y3 - y1) * (x4 - x3)) / den;
    double u = ((x3 - x1) * (y2 - y1) - (y3 - y1) * (x2 - x1)) / den;
    if (t < 0 || t > 1 || u < 0 || u > 1) return 0;
    *px = x1 + t * (x2 - x1);
    *py = y1 + t * (y2 - y1);
    return 1;
}

}  // namespace

// Goes from RGB through linear light and XYZ to x, y and a level, then pulls a point outside the
// sRGB triangle back to its edge. Returns 0 for a null target and for black, where x, y and level
// are set to 0.
int ZSPEC_bRgbToXy(uint32_t u32Rgb, ZSPEC_tsColour *psColour)
{
    if (psColour == nullptr) return 0;
    double r = linearise((u32Rgb >> 16) & 0xFF);
    double g = linearise((u32Rgb >> 8) & 0xFF);
    double b = linearise(u32Rgb & 0xFF);
    double X = 0.4123956 * r + 0.3575834 * g + 0.1804926 * b;
    double Y = 0.2125862 * r + 0.7151703 * g + 0.0722005 * b;
    double Z = 0.0192972 * r + 0.1191839 * g + 0.9504971 * b;
    double s = X + Y + Z;
    // Black gives a sum of 0, and dividing by it would yield no usable x and y.
    if (!(s > 0)) {
        psColour->u16X = psColour->u16Y = 0;
        psColour->u8Level = 0;
        return 0;
    }
    psColour->u16X = convert_u16_of(ZSPEC_dRound(X / s * 65536));
    psColour->u16Y = convert_u16_of(ZSPEC_dRound(Y / s * 65536));
    // The level is the luminance, not the largest channel: pure red has Y of about 21.26 and so
    // gets level 54, while white gets 255.
    double lv = ZSPEC_dRound(Y * 255 / 100);
    psColour->u8Level = (uint8_t)(lv < 0 ? 0 : lv > 255 ? 255 : lv);
    const double rx = 0.64, ry = 0.33, gx = 0.3, gy = 0.6, bx = 0.15, by = 0.06, wx = 0.3127, wy = 0.329;
    double px = psColour->u16X / 65535.0, py = psColour->u16Y / 65535.0;
    double dx = px - bx, dy = py - by;
    // The point is written as blue corner plus sw times the blue-red side plus tw times the
    // blue-green side; 0.2241 is the determinant of the two sides. It lies inside when neither
    // weight is negative and their sum is at most 1.
    double sw = (0.54 * dx - 0.15 * dy) / 0.2241;
    double tw = (0.49 * dy - 0.27 * dx) / 0.2241;
    if (sw >= 0 && tw >= 0 && sw + tw <= 1) return 1;
    const double edges[3][4] = {{bx, by, rx, ry}, {rx, ry, gx, gy}, {gx, gy, bx, by}};
    // The line from the white point to the colour is cut with each side in turn and the first
    // crossing is taken. This keeps the hue direction and lowers the saturation; the level is left
    // alone.
    for (const auto &e : edges) {
        double ix = 0, iy = 0;
        int hit = intersect(wx, wy, px, py, e[0], e[1], e[2], e[3], &ix, &iy);
        if (hit == 2) {
            // Degenerate: the point, the white point and the edge are collinear.
            double dxw = e[0] - wx, dyw = e[1] - wy;
            if (fabs(dxw * (py - wy) - dyw * (px - wx)) < 1.0 / 8388608.0) {
                ix = (px + wx) / 2;
                iy = (py + wy) / 2;
                hit = 1;
            }
        }
        if (hit == 1) {
            psColour->u16X = convert_u16_of(ix * 65535);
            psColour->u16Y = convert_u16_of(iy * 65535);
            return 1;
        }
    }
    return 1;
}

// Rebuilds XYZ from x, y and the level, then applies the sRGB matrix and transfer curve. Returns 0
// for null arguments or when y is 0 at a level above 0.
int ZSPEC_bXyToRgb(const ZSPEC_tsColour *psColour, uint32_t *pu32Rgb)
{
    if (psColour == nullptr || pu32Rgb == nullptr) return 0;
    double Y = psColour->u8Level * 100.0 / 255.0;
    double X = 0, Z = 0;
    // Level 0 leaves X, Y and Z at 0, so the result is black and counts as converted, even with y
    // at 0.
    if (Y != 0) {
        if (psColour->u16Y == 0) return 0;  // no luminance direction: not convertible
        double x = psColour->u16X / 65536.0, y = psColour->u16Y / 65536.0;
        X = x * Y / y;
        Z = (1 - x - y) * Y / y;
    }
    double c[3] = {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
                   0.0557 * X - 0.2040 * Y + 1.0570 * Z};
    uint32_t out = 0;
    for (double v : c) {
        v /= 100;
        // Colours outside sRGB give negative channels. They take the linear branch, since pow of a
        // negative base with this exponent is NaN, and are set to 0 below.
        v = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
        uint32_t byte;
        if (v > 1.0) {
            byte = 255;
        } else {
            double r = ZSPEC_dRound(v * 255);
            byte = r < 0 ? 0 : ((uint32_t)r & 0xFF);
        }
        // Red is handled first and is shifted up twice, which gives the 0xRRGGBB layout that
        // ZSPEC_bRgbToXy takes apart.
        out = (out << 8) | byte;
    }
    *pu32Rgb = out;
    return 1;
}
