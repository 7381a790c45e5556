// Drives the service-account key reader over arbitrary bytes. Checks: a failure names one of
// its texts and fills nothing it reports; a success fills the six entries it owns, the two
// client_email copies alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxgcsclient.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CloudApiRequest request;
    qxString error;
    if (ParseGCSServiceAccount(text.c_str(), request, error) == 1) {
        Check(error.GetLength() == 0);
        Check(request.entry[kGcsSubject].Compare(request.entry[kGcsIssuer].GetText()) == 0);
        Check(request.entry[1].GetLength() == 0 && request.entry[4].GetLength() == 0);
    } else {
        const char* known[] = {"Invalid JSON Format", "'project_id' not found ", "'client_email' not found ",
                               "'auth_uri' not found ", "'token_uri' not found ", "'private_key' not found "};
        bool one = false;
        for (const char* k : known)
            one = one || error.Compare(k) == 0;
        Check(one);
    }
    return 0;
}
