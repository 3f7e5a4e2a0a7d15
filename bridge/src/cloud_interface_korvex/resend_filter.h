// Drops a request whose id repeats the previous id of the same sender. Senders are told apart by
// the bind address the hub adds (0 for the cloud side and unbound programs); ids 0 and -1 (the
// registration answers of the HomeKit server and the automation engine) are never repeats.
#pragma once

#include <map>

namespace velk {

class ResendFilter {
public:
    bool is_resend(int id, int sender);

private:
    std::map<int, int> last_;  // sender -> last id; senders are single bind bits, so few
};

}  // namespace velk
