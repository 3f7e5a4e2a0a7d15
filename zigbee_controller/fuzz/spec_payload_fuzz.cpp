// The decoders of the spec messages a device sends on the private cluster, over any bytes: the
// read answer, write / action answer, property report and event, each with its item list.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "spec/spec_value.h"

static void check(const ZSPEC_tsTlvValue *v, int n)
{
    for (int i = 0; i < n; i++) {
        if (v[i].u8Type > 5 || v[i].u8Len > ZSPEC_VALUE_MAX) abort();
        if (v[i].u8Type == ZSPEC_TYPE_TEXT && memchr(v[i].au8Value, '\0', sizeof v[i].au8Value) == nullptr) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ZSPEC_tsTlvValue v[ZSPEC_ITEMS_MAX];
    uint8_t a = 0, b = 0;
    int n = 0;
    if (ZSPEC_iReadAnswerDecode(data, size, &v[0], &a, &b) == 0) check(v, 1);
    if (ZSPEC_iWriteAnswerDecode(data, size, v, &n, &a, &b) == 0) check(v, n);
    if (ZSPEC_iReportDecode(data, size, v, &n, &a) == 0) check(v, n);
    if (ZSPEC_iEventDecode(data, size, v, &n, &a, &b) == 0) check(v, n);
    n = ZSPEC_iTlvItemsDecode(data, size, v);
    if (n > ZSPEC_ITEMS_MAX) abort();
    if (n > 0) check(v, n);
    return 0;
}
