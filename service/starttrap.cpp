// The start trap.
#include "service/starttrap.h"

#include "registry/channeldetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsnmptrap.h"
#include "src/qxsocket.h"

namespace {

// Variables of the start trap, below the enterprise identifier: .3.1 the message, .3.2 the host.
const uint32_t kStartMessageOid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 3, 1};
const uint32_t kStartHostOid[] = {1, 3, 6, 1, 4, 1, kQorvalEnterpriseNumber, 1, 3, 2};
// Ten arcs, counted from the message identifier and passed for both variables, so the two arrays
// must keep the same length.
const size_t kStartOidLength = sizeof(kStartMessageOid) / sizeof(kStartMessageOid[0]);

}  // namespace

int SendStartTrap(ConfigMgr& cfg) {
    if (!cfg.LoadSnmpSettings()) return 0;
    SnmpDetails snmp;
    // A failed load or read, or either switch holding anything but 1, answers 0: nothing is sent
    // and the caller sees no failure.
    if (!cfg.GetSnmpDetails(snmp) || snmp.is_snmp_notification != 1 || snmp.is_enable_statustraps != 1) return 0;
    qxString name;
    qxString address;
    GetHostNameAndAddress(name, address);
    qxString hostText;
    // The address found here serves twice: in this text, and resolved as the last argument of
    // SendTrap.
    hostText.Sprintf(" running on %s (%s). ", name.GetText(), address.GetText());

    qxSnmpSession session;
    session.Configure(snmp.snmp_target.GetText(), snmp.snmp_port, snmp.snmp_community.GetText(), snmp.snmp_version);
    session.NewTrap();
    session.AddVariable(kStartMessageOid, kStartOidLength, kSnmpTypeOctetString, "Ulmira is starting.");
    session.AddVariable(kStartHostOid, kStartOidLength, kSnmpTypeOctetString, hostText.GetText());
    qxSnmpTrapMgr* mgr = qxSnmpTrapMgr::GetInstance();
    mgr->SetLogger(g_MainLog);
    int rc = mgr->SendTrap(session, kQorvalTrapEnterprise, kQorvalTrapEnterpriseLength, 2,
                           mgr->ResolveHostAddr(address.GetText()));
    session.ClearTraps();
    // Only a positive result counts as sent; zero and negative results both become -1, keeping 0
    // free for a trap that was not due.
    return rc > 0 ? 1 : -1;
}
