// The in-process wpa_supplicant command client. cli_main runs its event loop on the calling thread
// (the bridge's "WIFI Thread"): it finds the control interfaces in the control directory, keeps a
// command and an attached event connection per interface, hands every event to the message
// callback, checks the links with PING every 5 s and rebuilds them when one is lost. Other threads
// run commands through cli_send_to_kind; cli_quit ends the loop from any thread.
//
// The names stay clear of os_ and eloop_: the wpa_ctrl archive exports functions of those prefixes.
#pragma once

#include <stddef.h>

namespace WIFI {

// Interface kinds by name: "p2p"/"P2P" 2, "ap"/"AP" 1, every other name 0.
enum WpaIfaceKind : int { kKindStation = 0, kKindAp = 1, kKindP2p = 2 };
int WpaKindOfName(const char* name);

constexpr size_t kWpaReplySize = 4096;

using WpaMessageCb = void (*)(const char* ifname, int kind, const char* text);
using WpaInitResultCb = void (*)(const int* error);

// Results of cli_send_to_kind besides a handler's own -1 and -2.
enum WpaSendResult : int { kSendOk = 0, kSendNoInterface = -1, kSendUnknownCommand = 1 };

// Runs the client until "quit" or cli_quit: 0, or -1 when the options are invalid or the loop
// cannot be set up (the init-result callback then gets -1).
int cli_main(int argc, char* argv[], WpaMessageCb on_message, WpaInitResultCb on_init);

// Runs one command (split in place) on the interface of the given kind read first from the
// directory; the reply, at most 4095 bytes and a terminating zero, goes to reply when given.
int cli_send_to_kind(int kind, char* text, char* reply);

// Ends the event loop from any thread: sets the quit flag and wakes the loop through its pipe.
void cli_quit();

// The command table: number of rows and the name of row i (for help and tests).
int cli_command_count();
const char* cli_command_name(int i);
// Looks a word up as the dispatcher does: the row index, -1 when unknown, -2 when ambiguous.
int cli_find_command(const char* word);

}  // namespace WIFI
