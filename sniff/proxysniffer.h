// ProxySniffer: collects the statements that clients send through a query proxy placed in front
// of the monitored server. The proxy answers four commands sent over the MySQL protocol as if
// they were statements: "VERSION" (one row with the column Version, 3.1 for the script this
// sniffer works with), "START" (capture on), "FETCH" (the statements captured since the previous
// FETCH: User, Host, Query, Query_time, Query_occurence_time) and "STOP" (capture off).
//
// A round sends START and FETCH back to back and stores every fetched statement that passes the
// sniffer's filters in one transaction on sniffer.data, like a process-list row with thread id 0.
// STOP is sent once, when the sniffer ends.
#pragma once

#include "sniff/sniffer.h"

class ProxySniffer : public Sniffer {
public:
    ProxySniffer() = default;
    ~ProxySniffer() override;

    int Sniff() override;
    int CreateNotifyTable() override { return 0; }
    int CreateLastQueryInfoTable() override { return 0; }
    int PopulateLastQueryInfoTable() override { return 0; }
    int DeleteFromLastQueryInfoTable(qxSQLite*) override { return 0; }

    // The current FETCH row into q.
    void FillFromRow(SniffedQuery& q);
    int StoreRow(SniffedQuery& q);
    // Sends "STOP" (result not checked).
    void StopCapture();
};
