// Drops a request whose id repeats the previous id of the same sender. Senders are told apart by
// the bind address the hub adds (0 for the cloud side and unbound programs); ids 0 and -1 (the
// registration answers of the HomeKit server and the automation engine) are never repeats.
// Deliberately not one last id for all senders: after every hub connection both registration
// answers arrive as -1, one after the other, and the second was dropped; and a local request whose
// id happened to equal another sender's last id was never answered.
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
