// What a server's collection could not read in its last round, in a DBA's words, kept per server
// (its directory id) and part ("pidfile", "ssh"): a monitor the page shows as "(n/a)" says why
// from it. A collector sets a part's text when the read fails and clears it when it works again.
#pragma once

#include <string>
#include <vector>

namespace CollectionProblems {

struct Problem {
    std::string part;     // "pidfile", "ssh"
    std::string catalog;  // the counters' catalog the part feeds: "System" or "MySQL"
    std::string reads;    // what the scripts of the monitors it leaves unread name ("Qorval.System.")
    std::string text;
};

void Set(const std::string& serverDir, const std::string& part, const std::string& catalog, const std::string& reads,
         const std::string& text);
void Clear(const std::string& serverDir, const std::string& part);
// Every part of a server (a deleted or renamed server's directory id lists nothing new).
void Forget(const std::string& serverDir);
// The server's problems, sorted by part.
std::vector<Problem> Of(const std::string& serverDir);

}  // namespace CollectionProblems
