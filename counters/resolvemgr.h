// ResolveParams and ResolveMgr: the parameters of one counter evaluation and the script object
// tree over the server's stored samples that the counters read. Until the object tree is built
// both only hold their arguments.
#pragma once

class ConnectionDetails;
class qxJSContext;

class ResolveParams {
public:
    ResolveParams(qxJSContext* cx, const ConnectionDetails& record, int mode)
        : m_cx(cx), m_record(&record), m_mode(mode) {}
    ResolveParams(const ResolveParams&) = delete;
    ResolveParams& operator=(const ResolveParams&) = delete;

    qxJSContext* GetContext() const { return m_cx; }
    const ConnectionDetails& GetRecord() const { return *m_record; }
    int GetMode() const { return m_mode; }

private:
    qxJSContext* m_cx;
    const ConnectionDetails* m_record;  // not owned; outlives the evaluation
    int m_mode;
};

class ResolveMgr {
public:
    explicit ResolveMgr(ResolveParams& params) : m_params(&params) {}
    ResolveMgr(const ResolveMgr&) = delete;
    ResolveMgr& operator=(const ResolveMgr&) = delete;

    ResolveParams& GetParams() const { return *m_params; }

private:
    ResolveParams* m_params;
};
