// CountersArray: a counters array of a script context (the "_ALL_COUNTERS" an evaluation left)
// and its JSON text. Until the counter evaluation is built the text is the array as JSON.
#pragma once

#include <cstdint>

#include "src/qxjscontext.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxEvent;

class CountersArray {
public:
    CountersArray(qxJSContext* cx, const qxJSValue& array) : m_cx(cx), m_array(array) {}
    CountersArray(const CountersArray&) = delete;
    CountersArray& operator=(const CountersArray&) = delete;

    // Builds the text of every counter of the array for the server (its start time in Unix
    // seconds) in that mode. 1, or 0 when stopped or the array cannot be written.
    int ConvertToJSONText(int64_t serverStartTime, const ConnectionDetails& record, int mode, qxEvent* stop);
    const qxString& GetText() const { return m_text; }

private:
    qxJSContext* m_cx;
    qxJSValue m_array;
    qxString m_text;
};
