// Parses arbitrary bytes as one HTTP request (head, headers, query, form body) with small caps,
// checks the invariants the dispatcher relies on, and runs the raw-log redaction over the same
// bytes, which must never add a byte of the input's secrets back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/qxhttprequest.h"
#include "src/qxsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    {
        qxHttpRequest req(kInvalidSocket, nullptr, nullptr, nullptr, 0);
        qxHttpLimits limits;
        limits.maxHeaders = 20;
        limits.maxParams = 50;
        req.SetLimits(limits);
        if (req.ParseRequest(bytes, static_cast<int>(size))) {
            if (req.GetMethod() < 0 || req.GetMethod() > 2) abort();
            if (req.GetParams()->Count() > limits.maxParams) abort();
            if (req.GetHeaders()->Count() > limits.maxHeaders) abort();
            if (req.GetPath().GetLength() > req.GetTarget().GetLength()) abort();
            // Every name reads as a value, never null, and a read adds at most one entry.
            int before = req.GetParams()->Count();
            if (!req.GetParam("_object")) abort();
            if (req.GetParams()->Count() > before + 1) abort();
            qxDictionaryIterator* it = req.NewParamIterator();
            for (qxDictionaryEntry* e = it->First(); e; e = it->Next())
                if (!e->value) abort();
            delete it;
            req.GetAcceptedEncoding();
        }
    }
    qxString out;
    qxRedactHttpText(bytes, size, out);
    if (size && out.GetLength() == 0) abort();
    return 0;
}
