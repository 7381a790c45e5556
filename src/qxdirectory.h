// qxDirectory: lists the entries of one directory through NSPR.
#pragma once

#include <prio.h>

#include "src/qxstring.h"

class qxDirectory {
public:
    qxDirectory() = default;
    ~qxDirectory();
    qxDirectory(const qxDirectory&) = delete;
    qxDirectory& operator=(const qxDirectory&) = delete;

    // PR_OpenDir; keeps the path. 1, or 0 when the directory cannot be opened.
    int Open(const char* path);
    int Open(const qxString& path);
    void Close();

    // PR_SKIP_NONE, PR_SKIP_DOT, PR_SKIP_DOT_DOT, PR_SKIP_BOTH, PR_SKIP_HIDDEN (names starting
    // with "."), combined with OR; used by every following read.
    void SetFlags(int flags) { m_flags = flags; }
    int GetFlags() const { return m_flags; }

    // The next entry's name (at most 259 bytes into a buffer of at least 260), also kept as the
    // current name. 1, or 0 when there are no more entries.
    int ReadNext(char* name);
    int ReadNext(qxString& name);
    const char* GetCurrentName() const { return m_name.GetText(); }
    const char* GetPath() const { return m_path.GetText(); }

    // Type, size and times of "<directory>/<current name>"; 1, or 0 when they cannot be read.
    int GetFileInfo(PRFileInfo64* info);
    int GetFileInfo(PRFileInfo* info);

private:
    PRDir* m_dir = nullptr;
    PRDirEntry* m_entry = nullptr;
    int m_flags = 0;
    qxString m_path;
    qxString m_name;
};
