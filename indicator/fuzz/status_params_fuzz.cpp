// The status text of a hub "local.status" request: split into word and alarm parameters, then
// looked up in the status table.
#include <stddef.h>
#include <stdint.h>

#include "status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    status_params p = parse_status_params(reinterpret_cast<const char *>(data), size);
    const status_row *row = find_status(p.word);
    if (row && (row->state < 0 || row->state > 3)) __builtin_trap();
    if (p.word.size() > size) __builtin_trap();
    return 0;
}
