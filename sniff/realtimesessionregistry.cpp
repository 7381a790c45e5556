// RealTimeSessionRegistry: the per-server profiler-session registry (empty, for now).
#include "sniff/realtimesessionregistry.h"

RealTimeSessionRegistry::RealTimeSessionRegistry(const char* serverName) { m_serverName.SetAs(serverName ? serverName : ""); }

RealTimeSessionRegistry::~RealTimeSessionRegistry() {}
