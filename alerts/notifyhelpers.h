// Pieces the alert senders and the notices share: escaping for webhook payloads, the low-disk
// lines every notification carries, the recipient lists of a server's to_email, the trap agent
// address and the stop test of a transfer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class ConnectionDetails;
struct SmtpDetails;
struct SnmpDetails;
class qxString;
struct PagerDutyContent;

namespace notify {

extern const char kLowDiskHeading[];  // "Low Disk Space:"

std::string Json(const std::string& text);  // JSON-escaped
std::string Url(const std::string& text);   // form-encoded
// The low-disk sentences of this moment: configuration files first, then the data store.
std::vector<std::string> LowDiskSentences();
// The red italic low-disk line of a mail's HTML body.
std::string LowDiskMailDiv(const std::string& sentence);
// The recipient lists of the server's to_email: a plain text is the All list; a JSON object
// gives the "All", "Critical", "Warning" (and, when asked for, "Other") string members. A parse
// error is logged and leaves the lists empty.
void RecipientLists(const ConnectionDetails& server, std::string& all, std::string& critical, std::string& warning,
                    std::string* other = nullptr);
// The agent address of a trap about the server: its MySQL host with snmp_from 1 (its SSH host
// when MySQL is reached through a tunnel on the far side's loopback), else hostName.
std::string TrapAgent(const ConnectionDetails& server, const SnmpDetails& snmp, const char* hostName);
// One mail with the SMTP settings (the subject on one header line, see qxMail): 1 when
// delivered. status says how it went ("Mail sent successfully\r\n", the error).
int SendSmtpMail(const SmtpDetails& smtp, const char* subject, const char* recipients, const char* textBody,
                 const char* htmlBody, const char* serverName, qxString& status);
// Whether the PagerDuty events URL is the Events API v2 ("/v2/enqueue"); otherwise the
// generic v1 events are posted.
bool IsPagerDutyV2(const char* url);
// The PagerDuty event of a content record for the given URL's API: a trigger, or a resolve for
// the Stable notice of an alert that has an incident key; details is the members' JSON text.
std::string PagerDutyPayload(const char* url, const PagerDutyContent& content, const std::string& details,
                             const std::string& serviceKey);
// A transfer's stop test: the given qxEvent (may be null) or the calling thread's stop event.
bool StopRequested(void* stop);
// The address of this server's pages, for the links of notices: "https" when the web port has a
// certificate (Https_cert_file), else "http"; the Listen_address when the port listens on one
// address, else hostAddress (this machine's address); the web port.
std::string ServerUrl(const std::string& hostAddress);

}  // namespace notify
