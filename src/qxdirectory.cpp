/*
 * Walks one directory at a time through NSPR and can query the file behind the name last read.
 * Open comes first, each ReadNext then moves on and stores the current name, and GetFileInfo joins
 * that name to the stored path. Opening again or destroying the object closes the directory held.
 */
#include "src/qxdirectory.h"

#include <cstring>

qxDirectory::~qxDirectory()
{
    Close();
}

int qxDirectory::Open(const char* path)
{
    Close();
    if (!path)
        return 0;
    m_dir = PR_OpenDir(path);
    if (!m_dir)
        return 0;
    m_path.SetAs(path);
    m_name.Clear();
    return 1;
}

int qxDirectory::Open(const qxString& path)
{
    return Open(path.GetText());
}

void qxDirectory::Close()
{
    if (m_dir) {
        PR_CloseDir(m_dir);
        m_dir = nullptr;
    }
    // The entry belongs to the NSPR directory handle and must not be used once that is closed.
    m_entry = nullptr;
}

int qxDirectory::ReadNext(qxString& name)
{
    if (!m_dir)
        return 0;
    m_entry = PR_ReadDir(m_dir, static_cast<PRDirFlags>(m_flags));
    // At the end m_name keeps the last name read, so GetFileInfo still refers to that entry.
    if (!m_entry || !m_entry->name)
        return 0;
    m_name.SetAs(m_entry->name);
    name.SetAs(m_entry->name);
    return 1;
}

int qxDirectory::ReadNext(char* name)
{
    if (!m_dir)
        return 0;
    m_entry = PR_ReadDir(m_dir, static_cast<PRDirFlags>(m_flags));
    if (!m_entry || !m_entry->name)
        return 0;
    m_name.SetAs(m_entry->name);
    if (name) {
        size_t n = strlen(m_entry->name);
        // Longer names are cut to 259 bytes, which leaves room for the terminating zero in 260.
        if (n > 259)
            n = 259;
        memcpy(name, m_entry->name, n);
        name[n] = 0;
    }
    return 1;
}

int qxDirectory::GetFileInfo(PRFileInfo64* info)
{
    // An empty name means that nothing has been read since Open.
    if (!info || m_name.GetLength() == 0)
        return 0;
    qxString full;
    full.Sprintf("%s/%s", m_path.GetText(), m_name.GetText());
    return PR_GetFileInfo64(full.GetText(), info) == PR_SUCCESS ? 1 : 0;
}

int qxDirectory::GetFileInfo(PRFileInfo* info)
{
    if (!info || m_name.GetLength() == 0)
        return 0;
    qxString full;
    full.Sprintf("%s/%s", m_path.GetText(), m_name.GetText());
    return PR_GetFileInfo(full.GetText(), info) == PR_SUCCESS ? 1 : 0;
}
