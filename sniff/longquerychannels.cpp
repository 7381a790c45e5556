// The server's notifier as the channels of the process-list sniffer's long-query notices.
#include "registry/connectiondetails.h"
#include "sniff/processlistsniffer.h"
#include "src/qxdictionary.h"
#include "src/qxsnmptrap.h"

namespace {

class NotifierChannels : public LongQueryChannels {
public:
    int BuildMailBody(const ConnectionDetails&, const LongQueryNotice&, qxString&, qxString&) override { return 0; }
    int AddTrapVariables(const ConnectionDetails&, const LongQueryNotice&, qxSnmpSession&, const char*) override {
        return 0;
    }
    int BuildSlackFields(const ConnectionDetails&, const LongQueryNotice&, qxString&) override { return 0; }
    int BuildPagerDutyDetails(const ConnectionDetails&, const LongQueryNotice&, qxDictionary&, const char*) override {
        return 0;
    }
    int SendMail(const ConnectionDetails&, const char*, const qxString&, const qxString&, const char*,
                 const char*) override {
        return 0;
    }
    int SendTrap(const ConnectionDetails&, qxSnmpSession&, const char*) override { return 0; }
    int SendSlack(const ConnectionDetails&, const char*, const qxString&, const char*, const char*) override {
        return 0;
    }
    void SendPagerDuty(const ConnectionDetails&, qxDictionary&, const char*) override {}
};

}  // namespace

LongQueryChannels& NotifierLongQueryChannels() {
    static NotifierChannels* channels = new NotifierChannels;
    return *channels;
}
