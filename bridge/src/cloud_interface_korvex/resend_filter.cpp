#include "cloud_interface_korvex/resend_filter.h"

namespace velk {

bool ResendFilter::is_resend(int id, int sender)
{
    if (id == 0 || id == -1) return false;
    // The hub adds one bind bit; anything else cannot be told from the cloud side.
    if (sender <= 0 || (sender & (sender - 1)) != 0) sender = 0;
    int& last = last_[sender];
    if (last == id) return true;
    last = id;
    return false;
}

}  // namespace velk
