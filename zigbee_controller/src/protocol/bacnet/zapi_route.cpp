// Routing of northbound property reads and writes to the common, gateway or device-type handlers.
#include "protocol/bacnet/zapi.h"
#include "zlog.h"

// Keeps one read and one write handler per route and passes each property request to the handler
// its id selects. The setters fill the two tables; a read or write then goes through route(),
// which determines whether the device is the gateway itself and asks ZAPI_eRouteGet for the table
// index. A request whose route has no handler is dropped, and the caller gets 0 in either case.
static ZAPI_tpfnPropertyHandler s_apfnRead[ZAPI_ROUTE_NONE];
static ZAPI_tpfnPropertyHandler s_apfnWrite[ZAPI_ROUTE_NONE];

void ZAPI_vSetReadHandler(ZAPI_teRoute eRoute, ZAPI_tpfnPropertyHandler pfnHandler)
{
    // The unsigned cast makes one comparison reject negative values as well as ZAPI_ROUTE_NONE,
    // which is the table size and not a slot.
    if ((unsigned)eRoute < ZAPI_ROUTE_NONE) s_apfnRead[eRoute] = pfnHandler;
}

void ZAPI_vSetWriteHandler(ZAPI_teRoute eRoute, ZAPI_tpfnPropertyHandler pfnHandler)
{
    if ((unsigned)eRoute < ZAPI_ROUTE_NONE) s_apfnWrite[eRoute] = pfnHandler;
}

// The gateway's own record: the coordinator entry, or a device object with the coordinator's address.
static int is_coordinator(const ZDEV_tsDevListItem *psDev)
{
    const ZDEV_tsDevListItem *coor = ZDEV_psGetCoordinatorEntry();
    if (coor == nullptr || psDev == nullptr) return 0;
    if (coor == psDev) return 1;
    return coor->psDevObject != nullptr && psDev->psDevObject != nullptr &&
           coor->psDevObject->u64MacAddr == psDev->psDevObject->u64MacAddr;
}

static int route(ZAPI_tpfnPropertyHandler *apfn, const char *pcWhat, ZDEV_tsDevListItem *psDev,
                 ZAPI_tsPropertyItem *psItems)
{
    if (psDev == nullptr || psItems == nullptr) return 0;
    // Only the first item's id decides; the whole chain goes to that one handler.
    ZAPI_teRoute r = ZAPI_eRouteGet(psItems->u16DevPropertyId, is_coordinator(psDev));
    if (r == ZAPI_ROUTE_NONE) return 0;
    if (apfn[r] == nullptr) {
        ZLOG_INFO("no %s handler for property 0x%04x, dropped", pcWhat, psItems->u16DevPropertyId);
        return 0;
    }
    apfn[r](psDev, psItems);
    return 0;
}

int ZAPI_iPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItems)
{
    return route(s_apfnRead, "read", psDev, psItems);
}

int ZAPI_iPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItems)
{
    return route(s_apfnWrite, "write", psDev, psItems);
}
