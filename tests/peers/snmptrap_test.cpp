// The snmptrapd test peer: a v2c trap sent with the snmptrap command is
// written to the peer's trap file.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

TEST(SnmpTrapPeer, V2cTrapAppearsInTrapFile) {
  QV_REQUIRE_PEER("snmptrap");
  // Only letters, digits and "-": safe inside the single quotes below.
  const std::string marker = qvtest::UniqueName("qv-trap");
  const std::string trap_oid = ".1.3.6.1.4.1.8072.9999.9999.1";
  const std::string command = "snmptrap -v 2c -c '" + Peer("SNMPTRAP_COMMUNITY") +
                              "' 127.0.0.1:" + Peer("SNMPTRAP_PORT") + " '' " + trap_oid + " " + trap_oid + ".1 s '" +
                              marker + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " gave status " << status;

  const std::string file = Peer("SNMPTRAP_FILE");
  std::string line;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    const std::string all = qvtest::ReadFile(file);
    const auto at = all.find('"' + marker + '"');
    if (at == std::string::npos) return false;
    const auto begin = all.rfind('\n', at);
    line = all.substr(begin == std::string::npos ? 0 : begin + 1, all.find('\n', at) - (begin + 1));
    return true;
  })) << file
      << " never showed " << marker;
  // The trap line names the trap type, as snmptrapd is told to print OIDs numerically.
  EXPECT_NE(std::string::npos, line.find("= OID: " + trap_oid)) << line;
}

}  // namespace
