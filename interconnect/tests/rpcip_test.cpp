// The governor's start and send refusals, the provisioned key and libcoap's log hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "interconnect/tests/log_sink.h"
#include "testing/support/temp_dir.h"
#include "transport/rpcipgovernor/coap_log.h"
#include "transport/rpcipgovernor/rpc_psk.h"
#include "transport/rpcipgovernor/rux_rpc_ip_governor.h"

using rux::RuxRpcIpGovernor;

namespace {

// Stands in where a reply does not matter: a null callback would be refused with -2 before the
// case under test is reached.
int Ignore(int, int) { return 0; }

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode changes. chmod sets the exact mode whatever the umask, and a second call with the same
// directory replaces both text and mode.
std::string WriteFile(const std::string& dir, const std::string& text, mode_t mode) {
  std::string path = dir + "/rpc_psk";
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

}  // namespace

TEST(RpcIpGovernor, StartAndSendRefusals) {
  LogSink sink;
  RuxRpcIpGovernor governor;
  // A refused start leaves the governor usable: the same object starts properly just below.
  EXPECT_EQ(governor.StartServer(nullptr), -2);
  EXPECT_TRUE(sink.has(rux::log::kError, "RuxRpcIpGovernor", "msg_handler is null!"));
  int port = governor.StartServer([](const std::string&, unsigned) { return 0; });
  // A successful start returns the port, so any negative value is a refusal.
  ASSERT_GE(port, 55683);
  EXPECT_EQ(governor.StartServer([](const std::string&, unsigned) { return 0; }), -3);
  EXPECT_TRUE(sink.has(rux::log::kError, "RuxRpcIpGovernor", "p_server reuse!"));
  EXPECT_TRUE(governor.server()->running()) << "the first server keeps serving";

  RuxRpcIpGovernor caller;
  EXPECT_EQ(caller.SendRequest("127.0.0.1", 1, 1, 0, 1, "", nullptr), -2);
  RuxRpcIpGovernor big_port;
  // One above the highest UDP port, 65535; cut to 16 bits it would become 0.
  EXPECT_EQ(big_port.SendRequest("127.0.0.1", 65536, 1, 0, 1, "", &Ignore), -3);
}

TEST(RpcIpGovernor, PskIsAProvisionedSettingNeverLogged) {
  test_support::TempDir dir;
  LogSink sink;
  EXPECT_EQ(rux::LoadRpcPsk(dir.path() + "/missing"), "");
  EXPECT_EQ(rux::LoadRpcPsk(WriteFile(dir.path(), "Secretkey1\n", 0644)), "") << "open to others";
  std::string path = WriteFile(dir.path(), "Secretkey1\n", 0600);
  // Same text as the refused file, so only the mode decides; the trailing newline is not part of
  // the key.
  EXPECT_EQ(rux::LoadRpcPsk(path), "Secretkey1");

  RuxRpcIpGovernor missing;
  missing.SetDtls(true);
  missing.SetPskFile(dir.path() + "/missing");
  EXPECT_EQ(missing.StartServer([](const std::string&, unsigned) { return 0; }), -3);
  // The code -3 is also what a second start returns, so the log line is what ties this refusal to
  // the key.
  EXPECT_TRUE(sink.has(rux::log::kError, "CoapServer", "CoapServer set PSK failed!"));
  RuxRpcIpGovernor client;
  client.SetDtls(true);
  client.SetPskFile(dir.path() + "/missing");
  // No server is needed on this port, since the request already fails while the client sets its
  // key.
  EXPECT_EQ(client.SendRequest("127.0.0.1", 55694, 1, 0, 1, "x", &Ignore), -3);
  EXPECT_TRUE(sink.has(rux::log::kError, "rux_CoapClient", "CoapClient set PSK for DTLS-coap failed!"));

  RuxRpcIpGovernor dtls;
  dtls.SetDtls(true);
  dtls.SetPskFile(path);
  // With DTLS on, the port comes from 55694 to 55699, apart from the plain range that begins at
  // 55683.
  int port = dtls.StartServer([](const std::string&, unsigned) { return 0; });
  EXPECT_GE(port, 55694);
  EXPECT_LE(port, 55699);
  // The sink has been collecting since before the first load, so this covers the refused file,
  // both failed setups and the successful start.
  for (const auto& line : sink.lines()) EXPECT_EQ(line.text.find("Secretkey1"), std::string::npos) << line.text;
}

TEST(CoapLog, LevelsAndTrailingNewline) {
  LogSink sink;
  struct {
    int level;
    // Seven incoming levels fold into four: 2 and 3 are errors, 4 and 5 warnings, 6 info, 7 and 8
    // debug.
    int expected;
  } cases[] = {{2, rux::log::kError}, {3, rux::log::kError}, {4, rux::log::kWarning},
               {5, rux::log::kWarning}, {6, rux::log::kInfo}, {7, rux::log::kDebug}, {8, rux::log::kDebug}};
  for (const auto& c : cases) {
    sink.clear();
    rux::CoapLog::Output(c.level, "line\n");
    // Stops here unless there is exactly one line, as the checks below index it.
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0].level, c.expected);
    EXPECT_EQ(sink.lines()[0].tag, "coap_core");
    EXPECT_EQ(sink.lines()[0].text, "line");
  }
  sink.clear();
  // Level 5 gave a warning above, so the silence here comes from the empty text and not from the
  // level.
  rux::CoapLog::Output(5, "");
  EXPECT_TRUE(sink.lines().empty());
}
