// Drives the two checks of statements users write: the read-statement check of custom SQL
// objects and the process list's choice of row buttons (Explain only for a SELECT). Input: one
// byte choosing the command and the server generation, then the statement.
// Checks: blanks in front change nothing; an accepted statement stays accepted with comments
// behind it and is refused with a second statement, an executable comment or INTO OUTFILE
// behind it; a refusal says why. The buttons are one of the three sets, only the kill button
// for a command without a statement, never Explain for Prepare on the older servers, and the
// statement left behind is a suffix of the one given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "collect/udo.h"
#include "sniff/processlistmgr.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

int Accepted(const std::string& sql)
{
    qxString message;
    const int r = Udo::CheckReadStatement(sql.c_str(), message);
    Check(r == 0 || r == 1);
    Check(r == 1 ? message.GetLength() == 0 : message.GetLength() > 0);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::string sql(text, strnlen(text, size - 1));  // a zero byte ends the text

    const int accepted = Accepted(sql);
    Check(Accepted(" \t\n" + sql) == accepted);
    if (accepted) {
        Check(Accepted(sql + "\n/* note */ -- note\n# note\n") == 1);
        Check(Accepted(sql + "\n;SELECT 2") == 0);
        Check(Accepted(sql + "\n/*!50000 SELECT 2 */") == 0);
        Check(Accepted(sql + "\nINTO OUTFILE '/tmp/x'") == 0);
    }

    static const char* const kCommands[] = {"Query", "Execute", "Prepare", "Connect", "Sleep", "query"};
    const char* command = kCommands[data[0] % 6];
    const int isVersion563 = (data[0] >> 3) & 1;
    qxString info;
    info.SetAs(sql.data(), static_cast<int>(sql.size()));
    const char* buttons = ProcessListMgr::RowButtons(command, info, isVersion563);
    Check(buttons != nullptr);
    const bool kill = strstr(buttons, "killthread") != nullptr;
    const bool show = strstr(buttons, "showquery") != nullptr;
    const bool explain = strstr(buttons, "explainquery") != nullptr;
    Check(kill && (show || !explain));
    const bool statement = strcasecmp(command, "Sleep") != 0 && (strcmp(command, "Connect") != 0 || strcasecmp(sql.c_str(), "(NULL)") != 0);
    if (!statement)
        Check(!show && !explain);
    else
        Check(show);
    if (!isVersion563 && strcmp(command, "Prepare") == 0)
        Check(!explain);
    Check(info.GetLength() <= sql.size() &&
          memcmp(info.GetText(), sql.data() + sql.size() - info.GetLength(), info.GetLength()) == 0);
    return 0;
}
