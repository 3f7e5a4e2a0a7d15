// The command client's event loop, connections and command table. Everything but cli_send_to_kind
// and cli_quit runs on the loop thread; see wpa_cli.h.
#include "governor/wifi/wpa_cli.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "governor/wifi/wpa_cli_loop.h"
#include "governor/wifi/wpa_cli_text.h"

extern "C" {
#include <wpa_ctrl.h>
}

namespace WIFI {

namespace {

// ---------------------------------------------------------------------------------------------
// Interfaces and connections.

struct WpaCliData {
  // Links of a circular list closed through the sentinel g_cli.head, so inserting and walking need
  // no null checks once ListReset has run.
  WpaCliData* prev;
  WpaCliData* next;
  // Commands and their replies use this connection, while mon_conn is attached for events. Keeping
  // them apart stops events from arriving between a request and its reply.
  wpa_ctrl* ctrl_conn;
  wpa_ctrl* mon_conn;
  std::string ifname;
  // Set once wpa_ctrl_attach has succeeded; CloseRecord detaches only when it is true.
  bool attached;
  // Result of WpaKindOfName for ifname; cli_send_to_kind picks its connection by it.
  int kind;
};

struct CliState {
  // Each socket in this directory is named after an interface, so the path of a connection is this
  // directory plus the interface name.
  std::string ctrl_dir = "/var/run/wpa_supplicant";
  std::string client_dir;  // empty: the library's default
  // Seconds between two PingCheck runs, at least 1 when given with -G.
  int ping_interval = 5;
  std::string ctrl_ifname;  // current interface name, empty when none
  // Usually an alias of a record's connection, but owned by this struct after the "interface"
  // command. Null is the test for "not connected" in TryConnection and CtrlCommand.
  wpa_ctrl* ctrl_conn = nullptr;
  wpa_ctrl* mon_conn = nullptr;
  WpaCliData head;  // sentinel of the interface list
  // Recursive because cli_send_to_kind holds it while Dispatch runs, and HInterface locks it again
  // on the same thread.
  std::recursive_mutex list_mu;  // the list, its connections and the reply destination
  // Taken after list_mu when both are held; nothing run under it asks for list_mu, which keeps the
  // lock order one-way.
  std::mutex request_mu;         // one request at a time on a command connection
  // Caller's buffer for the running cli_send_to_kind call, null when no reply is wanted.
  // CtrlCommand may write up to kWpaReplySize bytes including the terminator, so the buffer must
  // be at least that large.
  char* reply_dest = nullptr;
  // Interface named by a leading "IFNAME=" word. Dispatch sets it anew for each command and
  // CtrlCommand puts it in front of the text sent.
  std::string ifname_prefix;
  std::atomic<bool> quit{false};
  // Limits the connection warning to one per outage while retries go on each second, and makes the
  // next success print "Connection established."
  bool warning_displayed = false;
  WpaMessageCb on_message = nullptr;
  WpaInitResultCb on_init = nullptr;
  std::atomic<bool> running{false};
};

CliState g_cli;

// Rewires the sentinel and frees nothing, so records still in the list must be deleted first, as
// FreeInterfaceList does.
void ListReset() {
  g_cli.head.prev = &g_cli.head;
  g_cli.head.next = &g_cli.head;
}

// The null test covers the time before the first ListReset, when the static sentinel is still
// zeroed.
bool ListEmpty() { return g_cli.head.next == &g_cli.head || g_cli.head.next == nullptr; }

// Declared apart from the definition because GCC does not accept the attribute on a definition; it
// lets the compiler check arguments against the format.
void CliPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void CliPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// Opens an unattached connection, for example "/var/run/wpa_supplicant/wlan0" for "wlan0". Returns
// null on failure; the caller owns the result and closes it with wpa_ctrl_close.
wpa_ctrl* OpenConn(const std::string& ifname) {
  std::string path = g_cli.ctrl_dir + "/" + ifname;
  return wpa_ctrl_open2(path.c_str(), g_cli.client_dir.empty() ? nullptr : g_cli.client_dir.c_str());
}

// Adds one unconnected record per directory entry and returns the name read last, or an empty
// string if the directory can't be opened or holds no entry. It does not clear the list first, so
// a second scan without FreeInterfaceList would duplicate records.
std::string DiscoverInterfaces() {
  DIR* dir = opendir(g_cli.ctrl_dir.c_str());
  if (dir == nullptr) return std::string();
  std::string last;
  std::lock_guard<std::recursive_mutex> lock(g_cli.list_mu);
  while (dirent* e = readdir(dir)) {
    // Some file systems report no entry type, so DT_UNKNOWN is accepted too; that is why "." and
    // ".." have to be dropped by name.
    if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN) continue;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    WpaCliData* d = new (std::nothrow) WpaCliData();
    if (d == nullptr) {
      CliPrint("WpaCliData malloc failed\n");
      break;
    }
    d->ctrl_conn = nullptr;
    d->mon_conn = nullptr;
    d->ifname = e->d_name;
    d->attached = false;
    d->kind = WpaKindOfName(e->d_name);
    // Inserts right behind the sentinel, so the list runs in reverse reading order: reading wlan0
    // and then p2p0 gives p2p0, wlan0 and returns "p2p0".
    d->prev = &g_cli.head;
    d->next = g_cli.head.next;
    g_cli.head.next->prev = d;
    g_cli.head.next = d;
    last = e->d_name;
  }
  closedir(dir);
  return last;
}

// Closes both connections of a record but leaves it in the list. The pointers are nulled, so a
// second call does nothing.
void CloseRecord(WpaCliData* d) {
  if (d->mon_conn != nullptr) {
    // The reader goes first, while the descriptor is still valid; after the close the number could
    // be reused and the loop would watch a foreign descriptor. Detaching also needs the open
    // connection.
    LoopRemoveReader(wpa_ctrl_get_fd(d->mon_conn));
    if (d->attached) wpa_ctrl_detach(d->mon_conn);
    wpa_ctrl_close(d->mon_conn);
    d->mon_conn = nullptr;
  }
  if (d->ctrl_conn != nullptr) {
    wpa_ctrl_close(d->ctrl_conn);
    d->ctrl_conn = nullptr;
  }
  d->attached = false;
}

// Closes and deletes all records, then closes what the current pointers still own. Afterwards
// nothing is connected and the list is empty, which is the state TryConnection needs for a new
// scan.
void FreeInterfaceList() {
  std::lock_guard<std::recursive_mutex> lock(g_cli.list_mu);
  WpaCliData* d = g_cli.head.next;
  while (d != &g_cli.head) {
    WpaCliData* next = d->next;
    // Aliases must be dropped before CloseRecord frees the connection and nulls the record's
    // pointers; otherwise the code after the loop would close the same connection twice.
    if (g_cli.mon_conn == d->mon_conn) g_cli.mon_conn = nullptr;
    if (g_cli.ctrl_conn == d->ctrl_conn) g_cli.ctrl_conn = nullptr;
    CloseRecord(d);
    delete d;
    d = next;
  }
  ListReset();
  // An empty name is what makes the next TryConnection call DiscoverInterfaces again.
  g_cli.ctrl_ifname.clear();
  // Connections opened by the "interface" command belong to no record.
  if (g_cli.mon_conn != nullptr) {
    LoopRemoveReader(wpa_ctrl_get_fd(g_cli.mon_conn));
    wpa_ctrl_close(g_cli.mon_conn);
  }
  if (g_cli.ctrl_conn != nullptr) wpa_ctrl_close(g_cli.ctrl_conn);
  g_cli.ctrl_conn = nullptr;
  g_cli.mon_conn = nullptr;
}

// Unsolicited messages met while waiting for a reply; a group-started event carries the passphrase.
void MsgCb(char* msg, size_t) { CliPrint("wpa_cli_msg_cb:%s\n", MaskSecrets(msg).c_str()); }

// Loop reader for one record's event connection. It drains all queued events in one call and hands
// each to on_message on the loop thread. The text lives in a stack buffer, so the callback must
// copy what it wants to keep.
void ReceivePending(int, void* a, void*) {
  WpaCliData* d = static_cast<WpaCliData*>(a);
  if (ListEmpty() || d == nullptr || d->mon_conn == nullptr) return;
  while (wpa_ctrl_pending(d->mon_conn) > 0) {
    char buf[kWpaReplySize];
    // wpa_ctrl_recv does not terminate the text; the spare byte leaves room for the terminator
    // written at buf[len].
    size_t len = sizeof(buf) - 1;
    if (wpa_ctrl_recv(d->mon_conn, buf, &len) != 0) {
      CliPrint("Could not read pending message.\n");
      break;
    }
    buf[len] = '\0';
    if (g_cli.on_message != nullptr) g_cli.on_message(d->ifname.c_str(), d->kind, buf);
  }
}

// Declared ahead because TryConnection and PingCheck schedule or call each other.
void PingCheck(void*, void*);

// Timer callback that connects all records or none. Success schedules PingCheck; a failure closes
// everything and schedules another try in one second. If a current connection already exists, it
// just schedules the ping.
void TryConnection(void*, void*) {
  if (g_cli.ctrl_conn != nullptr) {
    LoopAddTimeout(static_cast<unsigned>(g_cli.ping_interval), 0, PingCheck, nullptr, nullptr);
    return;
  }
  // cli_main has normally scanned already, so the name is set and the records exist; scanning
  // again here would add each interface twice.
  if (g_cli.ctrl_ifname.empty()) g_cli.ctrl_ifname = DiscoverInterfaces();
  bool ok = !ListEmpty();
  for (WpaCliData* d = g_cli.head.next; ok && d != &g_cli.head; d = d->next) {
    std::lock_guard<std::recursive_mutex> lock(g_cli.list_mu);
    CliPrint("find interface %s(%d)\n", d->ifname.c_str(), d->kind);
    d->ctrl_conn = OpenConn(d->ifname);
    // Overwritten on each pass, so after a full walk the current connection is that of the last
    // record in the list.
    g_cli.ctrl_conn = d->ctrl_conn;
    if (d->ctrl_conn == nullptr) {
      ok = false;
      break;
    }
    d->mon_conn = OpenConn(d->ifname);
    g_cli.mon_conn = d->mon_conn;
    if (d->mon_conn == nullptr) continue;  // commands only, no events
    if (wpa_ctrl_attach(d->mon_conn) != 0) {
      CliPrint("Warning: Failed to attach to wpa_supplicant.[%d][%s]\n", wpa_ctrl_get_fd(d->mon_conn),
               d->ifname.c_str());
      ok = false;
      break;
    }
    // Set before anything else can fail, so that CloseRecord detaches this connection on teardown.
    d->attached = true;
    // The loop keeps the raw record pointer, so the record must not be deleted before CloseRecord
    // has removed this reader.
    LoopAddReader(wpa_ctrl_get_fd(d->mon_conn), ReceivePending, d, nullptr);
  }
  if (ok) {
    // Null reports success. This runs after each successful reconnect too, not just the first
    // time, so the callback must cope with repeated calls.
    if (g_cli.on_init != nullptr) g_cli.on_init(nullptr);
    if (g_cli.warning_displayed) CliPrint("Connection established.\n");
    g_cli.warning_displayed = false;
    LoopAddTimeout(static_cast<unsigned>(g_cli.ping_interval), 0, PingCheck, nullptr, nullptr);
    return;
  }
  if (!g_cli.warning_displayed) {
    CliPrint("Could not connect to wpa_supplicant: %s - re-trying\n",
             g_cli.ctrl_ifname.empty() ? "(nil)" : g_cli.ctrl_ifname.c_str());
    g_cli.warning_displayed = true;
  }
  // Close what this attempt opened; the records are read again on the next try.
  FreeInterfaceList();
  LoopAddTimeout(1, 0, TryConnection, nullptr, nullptr);
}

// Returns the result of wpa_ctrl_request: 0 on success, -2 on timeout, another negative value on
// failure. On entry reply_len is the buffer's capacity, on return the reply's length; the reply is
// not terminated. The lock keeps a ping and a command from another thread from reading each
// other's replies.
int Request(wpa_ctrl* conn, const char* cmd, char* reply, size_t* reply_len) {
  std::lock_guard<std::mutex> lock(g_cli.request_mu);
  return wpa_ctrl_request(conn, cmd, strlen(cmd), reply, reply_len, MsgCb);
}

// Checks that each command connection still answers; any reply counts, its text is not compared.
// One failure drops all connections and reconnects at once. An empty list counts as failure as
// well, but without the "lost" message.
void PingCheck(void*, void*) {
  bool all_ok = !ListEmpty();
  for (WpaCliData* d = g_cli.head.next; all_ok && d != &g_cli.head; d = d->next) {
    if (d->ctrl_conn == nullptr) continue;
    char buf[64];
    size_t len = sizeof(buf) - 1;
    if (Request(d->ctrl_conn, "PING", buf, &len) < 0) all_ok = false;
  }
  if (all_ok) {
    LoopAddTimeout(static_cast<unsigned>(g_cli.ping_interval), 0, PingCheck, nullptr, nullptr);
    return;
  }
  if (!ListEmpty()) CliPrint("Connection to wpa_supplicant lost - trying to reconnect\n");
  // Has to come before TryConnection, which would see the old ctrl_conn and merely schedule
  // another ping.
  FreeInterfaceList();
  TryConnection(nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Commands.

int CtrlCommand(wpa_ctrl* conn, const char* cmd, bool copy_reply) {
  // Both must exist: conn is where the command goes, while the global pointer tells whether the
  // client as a whole is connected.
  if (g_cli.ctrl_conn == nullptr || conn == nullptr) {
    CliPrint("Not connected to wpa_supplicant - command dropped.\n");
    return -1;
  }
  std::string text = cmd;
  if (!g_cli.ifname_prefix.empty()) {
    // With prefix "wlan0" the command "STATUS" goes out as "IFNAME=wlan0 STATUS".
    text = "IFNAME=" + g_cli.ifname_prefix + " " + cmd;
    if (text.size() > kWpaReplySize - 1) text.resize(kWpaReplySize - 1);
  }
  char buf[kWpaReplySize];
  size_t len = sizeof(buf) - 1;
  int ret = Request(conn, text.c_str(), buf, &len);
  if (ret == -2) {
    // The text may hold a passphrase, for example from set_network, so it goes through MaskSecrets
    // before being printed.
    CliPrint("'%s' command timed out.\n", MaskSecrets(text).c_str());
    return -2;
  }
  if (ret < 0) {
    CliPrint("'%s' command failed.\n", MaskSecrets(text).c_str());
    return -1;
  }
  buf[len] = '\0';
  if (copy_reply && g_cli.reply_dest != nullptr) {
    // Copies the terminator too, then clears the destination so that a later reply can't overwrite
    // this one. A reply of "FAIL" is copied and returns 0 like any other; callers must look at the
    // text.
    memcpy(g_cli.reply_dest, buf, len + 1);
    g_cli.reply_dest = nullptr;
  }
  return 0;
}

// Needed because CmdHandler takes a CmdRow and CmdRow holds a CmdHandler.
struct CmdRow;
using CmdHandler = int (*)(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]);

// One command of the table. The word limits don't count the command name, and HGeneric is what
// enforces them; a handler that doesn't pass its words on to HGeneric must check them itself.
struct CmdRow {
  const char* name;
  CmdHandler handler;
  int min;  // fewest words
  int max;  // most words, -1 for no limit
  const char* wire;  // the wpa_supplicant command; null: the name in upper case
  const char* usage;
};

// For example "p2p_find" gives "P2P_FIND", while "preauthenticate" gives its explicit "PREAUTH".
std::string WireName(const CmdRow& row) {
  if (row.wire != nullptr) return row.wire;
  std::string s = row.name;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns -1, as TooMany does, so that a handler can print and fail in one statement.
int TooFew(const std::string& name, int min) {
  CliPrint("Invalid %s command - at least %d argument%s required.\n", name.c_str(), min,
           min > 1 ? "s are" : " is");
  return -1;
}

int TooMany(const std::string& name, int max) {
  CliPrint("Invalid %s command - at most %d argument%s allowed.\n", name.c_str(), max, max == 1 ? "" : "s");
  return -1;
}

// Joins the name and the words with single blanks and runs the result with its reply copied.
int RunJoined(wpa_ctrl* conn, const std::string& name, int argc, char* argv[]) {
  std::string cmd = name;
  for (int i = 0; i < argc; i++) {
    cmd += ' ';
    cmd += argv[i];
  }
  // Refuses an overlong command instead of cutting it, since a shortened one could mean something
  // else.
  if (cmd.size() > kWpaReplySize - 1) {
    CliPrint("Too long command\n");
    return -1;
  }
  return CtrlCommand(conn, cmd.c_str(), true);
}

// Ignores the words after the name: "ping now" still sends plain "PING".
int HFixed(wpa_ctrl* conn, const CmdRow& row, int, char**) {
  return CtrlCommand(conn, WireName(row).c_str(), true);
}

// Both limits are inclusive. With min 2 and max 3, as for p2p_prov_disc, one word or four are
// refused before anything is sent.
int HGeneric(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  std::string name = WireName(row);
  if (argc < row.min) return TooFew(name, row.min);
  if (row.max >= 0 && argc > row.max) return TooMany(name, row.max);
  return RunJoined(conn, name, argc, argv);
}

// Only the first word is looked at, ignoring case; an unknown one falls back to plain "STATUS".
int HStatus(wpa_ctrl* conn, const CmdRow&, int argc, char* argv[]) {
  if (argc > 0 && strcasecmp(argv[0], "verbose") == 0) return CtrlCommand(conn, "STATUS-VERBOSE", true);
  if (argc > 0 && strcasecmp(argv[0], "wps") == 0) return CtrlCommand(conn, "STATUS-WPS", true);
  if (argc > 0 && strcasecmp(argv[0], "driver") == 0) return CtrlCommand(conn, "STATUS-DRIVER", true);
  return CtrlCommand(conn, "STATUS", true);
}

// A single word means an empty value and is sent as "SET <name> " with the trailing blank. It is
// handled ahead of HGeneric because the row's minimum of 2 would refuse it.
int HSet(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  if (argc == 1) {
    std::string cmd = std::string("SET ") + argv[0] + " ";
    return CtrlCommand(conn, cmd.c_str(), true);
  }
  return HGeneric(conn, row, argc, argv);
}

void NetworkVariablesHelp() {
  CliPrint(
      "set_network variables:\n"
      "  ssid (network name, SSID)\n"
      "  psk (WPA passphrase or pre-shared key)\n"
      "  key_mgmt (key management protocol)\n"
      "  identity (EAP identity)\n"
      "  password (EAP password)\n"
      "  ...\n"
      "\n"
      "Note: Values are entered in the same format as the configuration file is using,\n"
      "i.e., strings values need to be inside double quotation marks.\n"
      "For example: set_network 1 ssid \"network name\"\n"
      "\n"
      "Please see wpa_supplicant.conf documentation for full list of\n"
      "available variables.\n");
}

// Serves both set_network and dup_network and uses the wire name to choose the error text. Without
// words it prints the help and returns 0; nothing is sent and the caller's reply buffer stays
// untouched.
int HSetNetwork(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  std::string name = WireName(row);
  if (argc == 0) {
    NetworkVariablesHelp();
    return 0;
  }
  if (argc < 3) {
    if (name == "SET_NETWORK") {
      CliPrint("Invalid SET_NETWORK command: needs three arguments\n"
               "(network id, variable name, and value)\n");
    } else {
      CliPrint("Invalid DUP_NETWORK command: needs three arguments\n"
               "(src netid, dest netid, and variable name)\n");
    }
    return -1;
  }
  return RunJoined(conn, name, argc, argv);
}

// Without words it prints the help; otherwise HGeneric demands exactly two, the network id and the
// variable.
int HGetNetwork(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  if (argc == 0) {
    NetworkVariablesHelp();
    return 0;
  }
  return HGeneric(conn, row, argc, argv);
}

// A missing age is sent as 0; words after the first are ignored.
int HBssFlush(wpa_ctrl* conn, const CmdRow&, int argc, char* argv[]) {
  std::string cmd = argc < 1 ? "BSS_FLUSH 0" : std::string("BSS_FLUSH ") + argv[0];
  return CtrlCommand(conn, cmd.c_str(), true);
}

// identity, password, ...: "CTRL-RSP-<FIELD>-<id>:<value>", further words appended with blanks.
int HCtrlRsp(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  std::string field = WireName(row);
  if (argc < 2) {
    CliPrint("Invalid %s command: needs two arguments (network id and value)\n", field.c_str());
    return -1;
  }
  // "password 0 my key" becomes "CTRL-RSP-PASSWORD-0:my key".
  std::string cmd = "CTRL-RSP-" + field + "-" + argv[0] + ":" + argv[1];
  for (int i = 2; i < argc; i++) cmd += std::string(" ") + argv[i];
  if (cmd.size() > 255) {
    CliPrint("Too long %s command.\n", field.c_str());
    return -1;
  }
  return CtrlCommand(conn, cmd.c_str(), true);
}

// The fields are recognised by position, so missing ones are sent empty: the single word "wlan1"
// gives "INTERFACE_ADD wlan1" followed by seven tabs.
int HInterfaceAdd(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  if (argc < 1) return TooFew(WireName(row), 1);
  if (argc > 8) return TooMany(WireName(row), 8);
  std::string cmd = "INTERFACE_ADD ";
  for (int i = 0; i < 8; i++) {
    if (i > 0) cmd += '\t';
    if (i < argc) cmd += argv[i];
  }
  if (cmd.size() > 255) {
    CliPrint("Too long INTERFACE_ADD command.\n");
    return -1;
  }
  return CtrlCommand(conn, cmd.c_str(), true);
}

// Hex-encodes at most max input bytes, so the result has up to twice as many digits: "ab" gives
// "6162". Hex keeps blanks in an SSID or key from splitting the command.
std::string HexPrefix(const char* s, size_t max) {
  std::string out;
  char b[3];
  for (size_t i = 0; s[i] != '\0' && i < max; i++) {
    snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(s[i]));
    out += b;
  }
  return out;
}

// wps_reg and wps_er_config: the new SSID (third word) and key (sixth word) travel as hex.
int HWpsConfig(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  std::string name = WireName(row);
  bool reg = name == "WPS_REG";
  // Two words are the short form, allowed for wps_reg only; wps_er_config with two words falls
  // into the check below.
  if (reg && argc == 2) return RunJoined(conn, name, argc, argv);
  if (argc < 5 || argc > 6) {
    CliPrint("Invalid %s command: need two arguments or five or six for a new configuration\n",
             name.c_str());
    return -1;
  }
  // The SSID "Home" travels as "486f6d65". The limit of 32 is the longest SSID in bytes, and 64
  // below is the length of a WPA key written in hex digits.
  std::string cmd = name + " " + argv[0] + " " + argv[1] + " " + HexPrefix(argv[2], 32) + " " + argv[3] + " " + argv[4];
  if (argc == 6) cmd += " " + HexPrefix(argv[5], 64);
  return CtrlCommand(conn, cmd.c_str(), true);
}

// all_sta and p2p_peers walk a list one request at a time and print every entry.
int WalkList(wpa_ctrl* conn, const char* first, const char* next_fmt, bool skip_probe_only) {
  char buf[kWpaReplySize];
  std::string cmd = first;
  // Bounds the walk at 4096 requests, so a list that never reports its end can't hold the thread
  // forever.
  for (int guard = 0; guard < 4096; guard++) {
    size_t len = sizeof(buf) - 1;
    // Request is called directly, without CtrlCommand, so no "IFNAME=" prefix is added and the
    // entries are printed but not copied to the caller's reply buffer.
    if (g_cli.ctrl_conn == nullptr || Request(conn, cmd.c_str(), buf, &len) != 0) break;
    buf[len] = '\0';
    if (strncmp(buf, "FAIL", 4) == 0 || len == 0) break;
    // A skipped entry still supplies the key below, otherwise the walk would stop at it.
    if (!skip_probe_only || strstr(buf, "[PROBE_REQ_ONLY]") == nullptr) CliPrint("%s", buf);
    // The first line of an entry, its address, is the key for asking for the next one; 31
    // characters are ample for a 17-character MAC address.
    char key[32];
    size_t i = 0;
    while (i < sizeof(key) - 1 && buf[i] != '\0' && buf[i] != '\n') {
      key[i] = buf[i];
      i++;
    }
    key[i] = '\0';
    char next[64];
    // next_fmt must hold exactly one %s. The longest result is "P2P_PEER NEXT-" with 14 characters
    // plus a key of 31, which fits the 64 bytes.
    snprintf(next, sizeof(next), next_fmt, key);
    cmd = next;
  }
  return 0;
}

int HAllSta(wpa_ctrl* conn, const CmdRow&, int, char**) {
  return WalkList(conn, "STA-FIRST", "STA-NEXT %s", false);
}

// The word "discovered", in lower case, hides peers known only from their probe requests.
int HP2pPeers(wpa_ctrl* conn, const CmdRow&, int argc, char* argv[]) {
  bool discovered = argc > 0 && strcmp(argv[0], "discovered") == 0;
  return WalkList(conn, "P2P_PEER FIRST", "P2P_PEER NEXT-%s", discovered);
}

// Sends the first word exactly as typed, without the table's upper-casing or word limits, which
// allows commands that have no row.
int HRaw(wpa_ctrl* conn, const CmdRow& row, int argc, char* argv[]) {
  if (argc < 1) return TooFew("RAW", 1);
  std::string first = argv[0];
  (void)row;
  return RunJoined(conn, first, argc - 1, argv + 1);
}

int HInterface(wpa_ctrl* conn, const CmdRow&, int argc, char* argv[]) {
  if (argc < 1) {
    CliPrint("Available interfaces:\n");
    return CtrlCommand(conn, "INTERFACES", true);
  }
  // Makes the named interface current with a command connection of its own; events keep flowing
  // through the records' event connections.
  std::lock_guard<std::recursive_mutex> lock(g_cli.list_mu);
  // A connection that belongs to a record must stay open, because the record goes on using it. One
  // opened by an earlier "interface" command has no other owner and is closed before being
  // replaced.
  bool owned = false;
  for (WpaCliData* d = g_cli.head.next; d != &g_cli.head; d = d->next) owned |= d->ctrl_conn == g_cli.ctrl_conn;
  if (!owned && g_cli.ctrl_conn != nullptr) wpa_ctrl_close(g_cli.ctrl_conn);
  g_cli.ctrl_ifname = argv[0];
  g_cli.ctrl_conn = OpenConn(g_cli.ctrl_ifname);
  if (g_cli.ctrl_conn != nullptr) {
    CliPrint("Connected to interface '%s.\n", g_cli.ctrl_ifname.c_str());
  } else {
    CliPrint("Could not connect to interface '%s' - re-trying\n", g_cli.ctrl_ifname.c_str());
  }
  return 0;
}

// Declared ahead because the table names this handler and the handler walks the table.
int HHelp(wpa_ctrl*, const CmdRow&, int argc, char* argv[]);
int HLicense(wpa_ctrl*, const CmdRow&, int, char**);

// Only asks the loop to end; connections are closed by cli_main once LoopRun returns.
int HQuit(wpa_ctrl*, const CmdRow&, int, char**) {
  cli_quit();
  return 0;
}

// The name must be a string literal, since the usage text is built by joining literals.
#define FIXED(n) {n, HFixed, 0, -1, nullptr, "= " n}
#define GEN(n, mn, mx) {n, HGeneric, mn, mx, nullptr, "<args> = " n}
// The limits given here take effect only if the handler passes its words on to HGeneric.
#define SPEC(n, h, mn, mx) {n, h, mn, mx, nullptr, "<args> = " n}

// A new row can make an abbreviation ambiguous that used to work: "reco" already matches both
// reconnect and reconfigure. Row order has no influence on which command is found.
const CmdRow kCommands[] = {
    SPEC("status", HStatus, 0, 1), FIXED("ifname"), FIXED("ping"), FIXED("relog"), GEN("note", 1, -1),
    FIXED("mib"), SPEC("help", HHelp, 0, 1), SPEC("interface", HInterface, 0, 1), GEN("level", 1, -1),
    SPEC("license", HLicense, 0, 0), SPEC("quit", HQuit, 0, -1), SPEC("set", HSet, 2, -1), FIXED("dump"),
    GEN("get", 1, -1), FIXED("driver_flags"), FIXED("logon"), FIXED("logoff"), FIXED("pmksa"),
    FIXED("pmksa_flush"), FIXED("reassociate"), FIXED("reattach"),
    {"preauthenticate", HGeneric, 1, -1, "PREAUTH", "<BSSID> = force preauthentication"},
    SPEC("identity", HCtrlRsp, 2, -1), SPEC("password", HCtrlRsp, 2, -1),
    SPEC("new_password", HCtrlRsp, 2, -1), SPEC("pin", HCtrlRsp, 2, -1), SPEC("otp", HCtrlRsp, 2, -1),
    SPEC("passphrase", HCtrlRsp, 2, -1), SPEC("sim", HCtrlRsp, 2, -1), GEN("bssid", 2, -1),
    GEN("blacklist", 0, -1), GEN("log_level", 0, -1), FIXED("list_networks"), GEN("select_network", 1, -1),
    GEN("enable_network", 1, -1), GEN("disable_network", 1, -1), FIXED("add_network"),
    GEN("remove_network", 1, -1), SPEC("set_network", HSetNetwork, 3, -1),
    SPEC("get_network", HGetNetwork, 2, 2), SPEC("dup_network", HSetNetwork, 3, -1), FIXED("list_creds"),
    FIXED("add_cred"), GEN("remove_cred", 1, -1), GEN("set_cred", 3, 3), GEN("get_cred", 2, 2),
    FIXED("save_config"), FIXED("disconnect"), FIXED("reconnect"), GEN("scan", 0, -1),
    FIXED("scan_results"), FIXED("abort_scan"), GEN("bss", 1, -1), GEN("get_capability", 1, 2),
    FIXED("reconfigure"), FIXED("terminate"), SPEC("interface_add", HInterfaceAdd, 1, 8),
    GEN("interface_remove", 1, -1), FIXED("interface_list"), GEN("ap_scan", 1, -1),
    GEN("scan_interval", 1, -1), GEN("bss_expire_age", 1, -1), GEN("bss_expire_count", 1, -1),
    SPEC("bss_flush", HBssFlush, 0, 1), GEN("stkstart", 1, -1), GEN("ft_ds", 1, -1), GEN("wps_pbc", 0, -1),
    GEN("wps_pin", 1, -1), GEN("wps_check_pin", 1, -1), FIXED("wps_cancel"),
    SPEC("wps_reg", HWpsConfig, 2, 6), GEN("wps_ap_pin", 1, -1), GEN("wps_er_start", 0, -1),
    FIXED("wps_er_stop"), GEN("wps_er_pin", 2, 2), GEN("wps_er_pbc", 1, -1), GEN("wps_er_learn", 2, 2),
    GEN("wps_er_set_config", 2, 2), SPEC("wps_er_config", HWpsConfig, 5, 6), GEN("ibss_rsn", 1, -1),
    GEN("sta", 1, -1), SPEC("all_sta", HAllSta, 0, -1), GEN("deauthenticate", 1, -1),
    GEN("disassociate", 1, -1), GEN("chan_switch", 2, -1), FIXED("suspend"), FIXED("resume"),
    GEN("roam", 1, -1), GEN("p2p_find", 0, -1), FIXED("p2p_stop_find"), GEN("p2p_asp_provision", 3, -1),
    GEN("p2p_asp_provision_resp", 2, -1), GEN("p2p_connect", 2, -1), GEN("p2p_quick_connect", 2, -1),
    GEN("p2p_listen", 0, -1), GEN("p2p_group_remove", 1, -1), GEN("p2p_group_add", 0, -1),
    GEN("p2p_group_member", 1, -1), GEN("p2p_prov_disc", 2, 3), FIXED("p2p_get_passphrase"),
    GEN("p2p_serv_disc_req", 2, -1), GEN("p2p_serv_disc_cancel_req", 1, -1),
    GEN("p2p_serv_disc_resp", 4, 4), FIXED("p2p_service_update"), GEN("p2p_serv_disc_external", 1, -1),
    FIXED("p2p_service_flush"), GEN("p2p_service_add", 3, -1), GEN("p2p_service_rep", 5, 6),
    GEN("p2p_service_del", 2, 3), GEN("p2p_reject", 1, -1), GEN("p2p_invite", 1, -1),
    SPEC("p2p_peers", HP2pPeers, 0, 1), GEN("p2p_peer", 1, -1), GEN("p2p_set", 2, -1), FIXED("p2p_flush"),
    FIXED("p2p_cancel"), GEN("p2p_unauthorize", 1, -1), GEN("p2p_presence_req", 0, 4),
    GEN("p2p_ext_listen", 0, 2), GEN("p2p_remove_client", 1, -1), GEN("vendor_elem_add", 2, -1),
    GEN("vendor_elem_get", 1, -1), GEN("vendor_elem_remove", 2, -1), GEN("sta_autoconnect", 1, -1),
    GEN("tdls_discover", 1, -1), GEN("tdls_setup", 1, -1), GEN("tdls_teardown", 1, -1),
    GEN("tdls_link_status", 1, -1), GEN("wmm_ac_addts", 3, -1), GEN("wmm_ac_delts", 1, -1),
    FIXED("wmm_ac_status"), GEN("tdls_chan_switch", 2, -1), GEN("tdls_cancel_chan_switch", 1, -1),
    FIXED("signal_poll"), GEN("signal_monitor", 0, -1), FIXED("pktcnt_poll"), FIXED("reauthenticate"),
    SPEC("raw", HRaw, 1, -1), FIXED("flush"), GEN("radio_work", 1, -1), GEN("vendor", 1, -1),
    GEN("neighbor_rep_request", 0, -1), FIXED("erp_flush"), GEN("mac_rand_scan", 1, -1),
    GEN("get_pref_freq_list", 1, -1), GEN("p2p_lo_start", 4, -1), GEN("p2p_lo_stop", 0, -1),
};
constexpr int kCommandCount = static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0]));

int HHelp(wpa_ctrl*, const CmdRow&, int argc, char* argv[]) {
  CliPrint("commands:\n");
  for (const CmdRow& row : kCommands) {
    // The word filters by prefix, ignoring case, so "help wps_er" lists just the commands that
    // begin that way.
    if (argc > 0 && strncasecmp(row.name, argv[0], strlen(argv[0])) != 0) continue;
    CliPrint("  %s %s\n", row.name, row.usage);
  }
  return 0;
}

const char kBanner[] =
    "wpa_cli (in-process command client of the interconnect runtime)\n"
    "Talks to wpa_supplicant through its control interface.\n";

int HLicense(wpa_ctrl*, const CmdRow&, int, char**) {
  CliPrint("%s", kBanner);
  return 0;
}

// Runs one split command line on conn. Returns 1 for an unknown or ambiguous name, -1 without
// words, otherwise the handler's result.
int Dispatch(wpa_ctrl* conn, int argc, char* argv[]) {
  // Cleared first so that the interface of an earlier command doesn't apply to this one.
  g_cli.ifname_prefix.clear();
  // "IFNAME=wlan0 status" stores "wlan0" and goes on with "status". A lone "IFNAME=..." word is
  // not stripped, so argv[0] stays valid, and it ends up as an unknown command.
  if (argc > 1 && strncasecmp(argv[0], "IFNAME=", 7) == 0) {
    g_cli.ifname_prefix = argv[0] + 7;
    argc--;
    argv++;
  }
  if (argc == 0) return -1;
  int idx = cli_find_command(argv[0]);
  if (idx == -2) {
    CliPrint("Ambiguous command '%s'; possible commands:", argv[0]);
    size_t n = strlen(argv[0]);
    for (const CmdRow& row : kCommands) {
      if (strncasecmp(row.name, argv[0], n) == 0) CliPrint(" %s", row.name);
    }
    CliPrint("\n");
    return 1;
  }
  if (idx < 0) {
    CliPrint("Unknown command '%s'\n", argv[0]);
    return 1;
  }
  // The handler gets the words after the command name, which is what the limits in the row count.
  return kCommands[idx].handler(conn, kCommands[idx], argc - 1, argv + 1);
}

const char kUsage[] =
    "usage: wpa_cli [-p<path to ctrl sockets>] [-s<client socket dir>] [-G<ping interval>]\n";

}  // namespace

// Judges by the start of the name: "p2p-wlan0-0" is P2P, "ap0" is an access point, and whatever
// else, such as "wlan0", is a station. Mixed case like "Ap0" is not recognised and counts as a
// station.
int WpaKindOfName(const char* name) {
  if (strncmp(name, "p2p", 3) == 0 || strncmp(name, "P2P", 3) == 0) return kKindP2p;
  if (strncmp(name, "ap", 2) == 0 || strncmp(name, "AP", 2) == 0) return kKindAp;
  return kKindStation;
}

int cli_command_count() { return kCommandCount; }

// Returns null for an index out of range.
const char* cli_command_name(int i) { return i >= 0 && i < kCommandCount ? kCommands[i].name : nullptr; }

// Returns the row's index, -1 for no match or -2 for several. Case is ignored and a unique prefix
// is enough. An empty word is a prefix of all names and gives -2.
int cli_find_command(const char* word) {
  size_t n = strlen(word);
  int found = -1;
  int matches = 0;
  for (int i = 0; i < kCommandCount; i++) {
    // An exact name wins over prefixes, even ones met earlier: "p2p_peer" is found although
    // p2p_peers comes before it and matches as well.
    if (strcasecmp(kCommands[i].name, word) == 0) return i;
    if (strncasecmp(kCommands[i].name, word, n) == 0) {
      found = i;
      matches++;
    }
  }
  if (matches > 1) return -2;
  return matches == 1 ? found : -1;
}

// Runs the client on the calling thread and returns after cli_quit, or with -1 if the options or
// the loop setup fail. The settings are reset first, so values from an earlier run don't carry
// over. on_init gets a pointer to -1 on failure; success is reported later by TryConnection.
int cli_main(int argc, char* argv[], WpaMessageCb on_message, WpaInitResultCb on_init) {
  g_cli.on_message = on_message;
  g_cli.on_init = on_init;
  g_cli.ctrl_dir = "/var/run/wpa_supplicant";
  g_cli.client_dir.clear();
  g_cli.ping_interval = 5;
  g_cli.ctrl_ifname.clear();
  g_cli.quit = false;
  g_cli.warning_displayed = false;
  ListReset();
  // Static so that the pointer given to on_init stays valid after this function returns.
  static const int kFailed = -1;
  // getopt keeps its position between calls, so a second run in the same process must start over.
  // opterr is cleared because the usage text below replaces getopt's own message.
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "a:Bg:G:hi:p:P:s:v")) != -1) {
    switch (c) {
      case 'p':
        g_cli.ctrl_dir = optarg;
        break;
      case 's':
        g_cli.client_dir = optarg;
        break;
      case 'G':
        // atoi gives 0 for text that is no number, which the lower limit turns into 1 second.
        g_cli.ping_interval = std::max(1, atoi(optarg));
        break;
      case 'i':
        g_cli.ctrl_ifname = optarg;
        break;
      case 'v':
      case 'h':
      case 'a':
      case 'B':
      case 'g':
      case 'P':
        break;  // modes the runtime does not use
      default:
        CliPrint("%s", kUsage);
        if (on_init != nullptr) on_init(&kFailed);
        return -1;
    }
  }
  CliPrint("%s", kBanner);
  if (!LoopInit([] { g_cli.running = true; })) {
    if (on_init != nullptr) on_init(&kFailed);
    return -1;
  }
  if (g_cli.ctrl_ifname.empty()) g_cli.ctrl_ifname = DiscoverInterfaces();
  puts("\nInteractive mode\n");
  fflush(stdout);
  // A zero delay makes the first connection attempt run from inside the loop instead of here.
  LoopAddTimeout(0, 0, TryConnection, nullptr, nullptr);
  // Skips the loop if cli_quit was called during the setup above.
  if (!g_cli.quit.load()) LoopRun();
  // Either timer may be pending, depending on whether the client was connected when the loop
  // ended.
  LoopCancelTimeout(TryConnection, nullptr, nullptr);
  LoopCancelTimeout(PingCheck, nullptr, nullptr);
  // Must come before LoopDestroy, because closing the records removes their readers from the loop.
  FreeInterfaceList();
  g_cli.running = false;
  LoopDestroy();
  return 0;
}

// Runs one command line on a connected interface of the given kind. Returns kSendNoInterface if
// there is none or the text has no words, otherwise the result of Dispatch. The reply buffer is
// written only when a command's reply is copied, so commands such as "help" leave it as it was.
int cli_send_to_kind(int kind, char* text, char* reply) {
  // Held for the whole request, because FreeInterfaceList on the loop thread could otherwise close
  // the chosen connection while it is in use.
  std::lock_guard<std::recursive_mutex> lock(g_cli.list_mu);
  wpa_ctrl* conn = nullptr;
  for (WpaCliData* d = g_cli.head.next; d != nullptr && d != &g_cli.head; d = d->next) {
    if (d->kind == kind && d->ctrl_conn != nullptr) conn = d->ctrl_conn;  // the last is read first
  }
  if (conn == nullptr) return kSendNoInterface;
  g_cli.reply_dest = reply;
  char* words[kMaxCommandWords];
  int n = SplitCommandWords(text, words, kMaxCommandWords);
  if (n == 0) {
    g_cli.reply_dest = nullptr;
    return kSendNoInterface;
  }
  int r = Dispatch(conn, n, words);
  // A failed command or one without a reply leaves the pointer set; it must not outlive this call,
  // since the buffer belongs to the caller.
  g_cli.reply_dest = nullptr;
  return r;
}

// The flag is set before the loop is told to stop, so cli_main also notices a request that arrives
// before it enters LoopRun.
void cli_quit() {
  g_cli.quit = true;
  LoopQuit();
}

}  // namespace WIFI

// This file's own macros end here.
#undef FIXED
#undef GEN
#undef SPEC
