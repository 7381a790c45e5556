// Shared fixture of the sniffer tests: a configuration manager and main log of the test's own
// (collecttest::CollectorFixture), a server record pointing at a directory of the test, and
// helpers that fill a sniffed row and read sniffer.data.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "sniff/sniffer.h"
#include "tests/collect/collect_fixture.h"

namespace sniftest {

using collecttest::Rows;

class SnifferFixture : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        m_dir = ServerDir("0001");
        std::filesystem::create_directories(m_dir);
        m_record.name.SetAs("db1");
        m_record.directoryPath.SetAs(m_dir.c_str());
        m_record.directoryId.SetAs("0001");
        // Nothing listens on port 1: the sniffer's own session fails at once.
        m_record.mysql.SetHost("127.0.0.1");
        m_record.mysql.SetPort(1);
        m_record.sniffer.sniffer_interval = 1;
        m_record.sniffer.sniffer_purgelimit = 86400;
        m_record.sniffer.sniffer_timetaken = 2;
    }
    std::string Data() const { return m_dir + "/sniffer.data"; }
    Rows Query(const std::string& sql) const { return collecttest::Query(Data(), sql); }
    std::string Value(const std::string& sql) const { return collecttest::Value(Data(), sql); }
    bool Exec(const std::string& sql) const { return collecttest::Exec(Data(), sql); }
    int Count(const std::string& table) const { return std::stoi(Value("SELECT COUNT(*) FROM " + table)); }

    static void Fill(SniffedQuery& q, const std::string& query, int thread, const std::string& user,
                     const std::string& host, long long uptime, int querytime, const std::string& db = "app") {
        Sniffer::ClearSniffedQuery(q);
        q.query.SetAs(query.c_str(), static_cast<int>(query.size()));
        q.values[SniffedQuery::kThreadId].SetAs(std::to_string(thread).c_str());
        q.values[SniffedQuery::kUser].SetAs(user.c_str());
        q.values[SniffedQuery::kHost].SetAs(host.c_str());
        q.values[SniffedQuery::kUptime].SetAs(std::to_string(uptime).c_str());
        q.values[SniffedQuery::kQueryTime].SetAs(std::to_string(querytime).c_str());
        q.values[SniffedQuery::kDb].SetAs(db.c_str());
        q.values[SniffedQuery::kState].SetAs("executing");
    }

    std::string m_dir;
    ConnectionDetails m_record;
};

}  // namespace sniftest
