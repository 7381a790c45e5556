// PeriodValues: the figure of one local period (a minute, an hour, a day...) of a grouped
// history series. A counter is evaluated once per collection, as the per-collection series
// shows it; the period's figure is the group function (Sum, Avg, Min, Max, Count) over the
// numeric values of the collections in the period. Evaluating the counter once over the
// period's summed metrics instead gives figures no collection had (a ratio of maxima, one
// average rate for every function).
#pragma once

#include <cstdint>
#include <string>

class PeriodValues {
public:
    enum Function { kSum, kAvg, kMin, kMax, kCount };

    // The function of a name, any letter case: "Sum", "Total" (as Sum), "Avg", "Min", "Max",
    // "Count"; anything else (empty included) is Sum, with known set to 0 for a name that is
    // neither empty nor one of these.
    static Function FunctionOf(const char* name, int* known = nullptr);
    // The local period of an epoch time: strftime of format in the process's time zone (the
    // periods SQLite's 'localtime' modifier gives). Empty for an empty format.
    static std::string PeriodOf(int64_t time, const char* format);
    // The number a value text reads as (blanks around it allowed; decimal digits, a sign, a
    // point and an exponent only), as the counters' scripts read numbers. false for "(n/a)",
    // an empty text or any other text.
    static bool ReadNumber(const char* text, double& out);
    // A number as the counters write one: rounded to at most two decimals, without trailing
    // zeros ("35.49", "100", "0.5").
    static std::string FormatNumber(double value);

    explicit PeriodValues(Function function = kSum) : m_function(function) {}

    // One collection's value text.
    void Add(const char* value);
    // Forgets the values (the next period).
    void Clear();
    // The collections added since the last Clear.
    int64_t Collections() const { return m_collections; }
    // The function over the numeric values as a value text: Count counts them; Sum, Avg, Min
    // and Max are formatted as FormatNumber does. A period without a numeric value reads as its
    // last value ("(n/a)" when nothing was added).
    std::string Result() const;

private:
    Function m_function;
    int64_t m_collections = 0;
    int64_t m_numbers = 0;
    double m_sum = 0, m_min = 0, m_max = 0;
    std::string m_last;
};
