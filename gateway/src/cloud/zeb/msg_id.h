// Ids of the messages the gateway application sends on the hub: one process-wide counter, seeded
// once at random, that wraps from the largest 32-bit value to 1. An id is never 0 or negative, so
// it can never be taken for the "no id" value -1 of the intake.
#pragma once

namespace velk {

// The id after `current`.
int FollowingMessageId(int current);
// The next id of the process-wide counter; call on the loop thread.
int NextMessageId();

}  // namespace velk
