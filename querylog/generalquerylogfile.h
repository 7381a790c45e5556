// GeneralQueryLogFile: the query-analyzer source that reads a MySQL or MariaDB general query log
// as text: the file, from the local disk or over SFTP, or the cloud log interfaces (RDS
// "general/mysql-general.log", Cloud Logging pages of at most 10000 lines); see
// QueryLogFileReader.
//
// A line is a command line when, after an optional time stamp ("YYMMDD HH:MM:SS" in this host's
// zone, or ISO in UTC) and blanks, it holds a connection id and then the command word (caseless)
// followed by a blank or the end of the line. Query and Execute lines are folded with their
// connection's "user@host", the statement being the text after the command word (so a statement
// run through the binary protocol folds with its plain form). Prepare lines, which run nothing,
// and other lines, the continuation lines of a multi-line statement among them, add nothing. The
// text of a Query, Execute or Prepare line goes through StatementLexer: while it leaves a quoted
// text or block comment open, the lines that follow are its continuation, never command lines nor
// the start banner, whatever they hold ("-- " and "#" comments end with their line, so a quote in
// them opens nothing). A line without a stamp takes the last stamp; lines before the first stamp
// are not stored. A last line without its line break is not read.
//
// The account of a connection id is that of its latest Connect line ("user@host on db ..."). It is
// unknown ("" stored) before any Connect of the id, after a Connect that is not a plain login (a
// refusal "Access denied for user ...", a proxied "user@host as other on ..."), after Quit and
// after "Change user" (logged before the server checks the new account; a refused change keeps
// the old one). The file grows across restarts of the server and thread ids start again from 1,
// so the server's start-up header ("<path>, Version: ... started with:") forgets every account.
// A cloud portion read on its own starts with the accounts of the portion before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "querylog/logfilechunks.h"
#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/querylogfilereader.h"
#include "querylog/statementlexer.h"

class GeneralQueryLogFile : public QueryLogFileReader<PopulateFromGeneralQueryLog> {
public:
    // Lines taken from one Cloud Logging page at most.
    enum { kGcsPageLines = 10000 };

    GeneralQueryLogFile() = default;
    ~GeneralQueryLogFile() override = default;

    int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                 qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                 int* rowsAffected) override;

    // Parses a text as the next bytes of the log. false when a write failed. EndOfText drops a
    // last line without its line break.
    bool ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc) override;
    bool EndOfText(const AnalyzerFilter& filter, int utc) override;

protected:
    size_t PortionHeadLength(const char* text, size_t length) override;
    int64_t LookBack(const char* text, size_t length, int utc) override;
    void SetLastStamp(int64_t stamp) override;
    void AppendGcsPage(const Json::Value& entries, std::string& text, bool lastPage) override;

private:
    bool ParseLine(const char* line, size_t length, const AnalyzerFilter& filter, int utc);
    // The stamp at the start of a line: its end, with *time set when it converts.
    const char* ReadStamp(const char* p, const char* stop, int utc, int64_t* time);

    LogLineSplitter m_lines;
    int64_t m_lastTimestamp = 0;
    int m_lookingBack = 0;  // lines read for their stamps and Connect users only
    std::unordered_map<std::string, std::string> m_connections;  // connection id -> user@host
    std::unordered_map<std::string, std::string> m_lookBackConnections;  // those at the end of the look-back
    qxString m_text, m_out, m_statement;
    StatementLexer m_lexer;   // quote and comment state of the last statement's text
    bool m_inText = false;    // the lines since the last command line continue a statement's text
};
