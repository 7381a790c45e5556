// CountersArray: the array written as JSON by the engine.
#include "counters/countersarray.h"

#include "src/qxthread.h"

int CountersArray::ConvertToJSONText(int64_t, const ConnectionDetails&, int, qxEvent* stop) {
    if (!m_cx || !m_array.GetObject() || (stop && stop->Wait(0))) return 0;
    // The engine's JSON writer reads the array by its global name; an array that is not the
    // evaluation's "_ALL_COUNTERS" is not written.
    if (m_cx->LookupProperty(m_cx->GetGlobalObject(), "_ALL_COUNTERS").GetObject() != m_array.GetObject()) return 0;
    static const char kScript[] = "JSON.stringify(_ALL_COUNTERS)";
    qxJSValue text;
    int ok = m_cx->EvaluateScript(kScript, -1, "CountersArray", 1, &text) && text.GetType() == qxJSTYPE_STRING;
    if (ok) m_text.SetAs(text.GetStringBytes(), text.GetStringLength());
    return ok && !(stop && stop->Wait(0));
}
