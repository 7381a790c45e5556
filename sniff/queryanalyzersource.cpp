// QueryAnalyzerSource: the source kind.
#include "sniff/queryanalyzersource.h"

#include <string>

#include "sniff/sniffer.h"

QueryAnalyzerSource::~QueryAnalyzerSource() {}

void QueryAnalyzerSource::SetSourceKind(int kind) {
    m_sourceKind = kind;
    RecordSniffCall("SetSourceKind(" + std::to_string(kind) + ")");
}
