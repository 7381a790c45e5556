// PrefMgr: the web object of the settings page (route row "PrefMgr"). It reads and saves the
// global preferences (mail, SNMP, LDAP, Slack and PagerDuty settings, the listener port, page,
// chart, process-list, CSV, maintenance and syslog options), tests the channels (a test mail, a
// test trap, a Slack message, a PagerDuty event, an LDAP connection), asks the update endpoint on
// demand and changes the signed-in user's own password.
//
// Rights: reading the preferences and every save, delete, test and the update check need a user
// holding all permissions; anyone else gets status "FAILURE" and a refusal, and nothing changes
// or connects. "SavePassword" changes only the session's own user. Secrets (SMTP and LDAP
// passwords, the SNMP community, Slack webhook URLs and PagerDuty keys) are answered as
// masks; a mask posted back keeps the stored value only for the endpoint it was stored for. The
// rule details are channel settings: administrators only.
#pragma once

#include "web/objectbase.h"

class qxHttpRequest;
class ConnectionDetails;
struct LdapDetails;
struct SmtpDetails;
struct SnmpDetails;

class PrefMgr : public ObjectBase {
public:
    // The masks the page shows instead of stored secrets.
    static const char kSmtpPasswordMask[];
    static const char kLdapPasswordMask[];
    static const char kSnmpCommunityMask[];

    PrefMgr(qxHttpRequest* request, int passThrough);

    // The route-table factory: builds the object, runs _action, sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs _action (compared without regard to case); an unknown action leaves the empty reply.
    void Dispatch(const qxString& action);

    // --- actions ---
    void SaveSmtp();
    void SmtpTest();
    void GetPrefDetails();
    void SavePassword();
    void SavePort();
    void SaveDefaultLandingPage();
    void SaveServerWarmUpTime();
    void SaveProcessListOptions();
    void SaveCSVOptions();
    void SaveSnmp();
    void SnmpTest();
    void SaveUpdateOptions();
    void ForcedUpdateCheck();
    void SaveGraphOptions();
    void SaveMaintenanceOptions();
    void SaveRTOptions();
    void SaveQueryLengthOptions();
    void SaveLdap();
    void LdapTest();
    void SaveGeneralSettings();
    void SlackTest();
    void SaveSlack();
    void PagerDutyTest();
    void SavePagerDuty();
    void SaveAlertFormat();
    void SaveSysLog();
    void GetAllRuleDetails(int pagerDuty);
    void GetNotificationChannelStatus();
    void GetRuleList(int pagerDuty);
    void CheckIfRuleAssigned(int pagerDuty);
    void DeleteRule(int pagerDuty);
    void GetRTSlowQueryTime();
    void GetServerDefaults();
    void SaveServerDefaults();

    // The alert settings a new server starts with (Settings page, "server_defaults.json" in the
    // configuration directory): mail on/off and recipients, trap, syslog, Slack and PagerDuty
    // with their rules, retry count, notify when stable, reminders, restart and configuration-
    // change notices. Copies the stored ones into record; without a stored file (or with one
    // that does not read) record keeps what it holds. 1 when stored defaults were applied.
    static int ApplyServerDefaults(ConnectionDetails& record);

    // The settings records of the forms; a stored secret stands in for a masked one only while
    // the endpoint it was stored for is unchanged (SMTP: host, port, security, account; SNMP:
    // target, port, version; LDAP: host, port, encryption, bind DN and, under TLS, a CA the form
    // typed). Otherwise 0 with problem ("Please enter the ... again: ..."), unless the secret
    // would not be used (SMTP without authentication: no password kept). An LDAP encryption
    // other than noencryption, ldaps or starttls is refused too.
    int ReadSmtpForm(SmtpDetails& out, qxString& problem);
    int ReadSnmpForm(SnmpDetails& out, qxString& problem);
    int ReadLdapForm(LdapDetails& out, qxString& problem);
    // 1 when a server uses the rule as its alert or long-query rule (name compared ignoring case).
    static int IsRuleAssigned(const char* ruleName, int pagerDuty);

private:
    const char* Param(const char* name) const;
    int ParamInt(const char* name) const;
    // The session's user holds all permissions; otherwise the refusal is the reply. 1 or 0.
    int RequireAdministrator();
    void Fail(const char* text);
    void Succeed(const char* text);
    // ok as given; 0 also logs m_problem and makes it the refusal.
    int ReadForm(int ok);
    qxString m_problem;
    void SetJsonReply();
};
