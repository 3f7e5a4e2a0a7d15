// Coordinator links for tests: the Silicon Labs link's table with recorders in place of its senders
// (a sender left NULL sends nothing).
#pragma once

#include "links/link.h"
#include "zcl/zcl_port.h"

namespace ostrel_test {

inline const ZLINK_tsOps *silabs_link(int (*general)(const ZCL_tsGeneralCmd *), int (*cluster)(ZCL_tsClusterCmd *),
                                      int (*zdo)(const ZDO_tsZdoCmd *) = nullptr)
{
    static ZLINK_tsOps s;
    s = ZSICL_sLinkOps;
    s.pfnSendGeneral = general;
    s.pfnSendCluster = cluster;
    s.pfnSendZdo = zdo;
    return &s;
}

}  // namespace ostrel_test
