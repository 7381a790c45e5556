#include "querylog/statementlexer.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// What may follow "--" for the server to read a comment: a blank or a control character.
bool EndsDashes(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

StatementLexer::LineEnd StatementLexer::Line(const char* line, size_t length) {
    size_t last = length;
    while (last && IsBlank(line[last - 1])) --last;
    for (size_t i = 0; i < length; ++i) {
        const char c = line[i];
        switch (m_state) {
            case kPlain: {
                const char next = i + 1 < length ? line[i + 1] : '\n';
                if (c == '/' && next == '*') {
                    // "/*!..." and "/*M!..." are read as text; any other "/*" opens a comment.
                    if (i + 2 < length && line[i + 2] == '!') {
                        m_executable = true;
                        i += 2;
                    } else if (i + 3 < length && line[i + 2] == 'M' && line[i + 3] == '!') {
                        m_executable = true;
                        i += 3;
                    } else {
                        m_state = kBlockComment;
                        ++i;
                    }
                    continue;
                }
                if (c == '*' && next == '/' && m_executable) {
                    m_executable = false;
                    ++i;
                    continue;
                }
                if (c == '#' || (c == '-' && next == '-' && EndsDashes(static_cast<unsigned char>(
                                                                 i + 2 < length ? line[i + 2] : '\n')))) {
                    // A comment to the end of the line: the server's ";" may be its last character.
                    return last > i && line[last - 1] == ';' ? kCommentSemicolon : kInComment;
                }
                if (c == '\'') m_state = kSingle;
                else if (c == '"') m_state = kDouble;
                else if (c == '`') m_state = kBack;
                break;
            }
            case kBlockComment:
                if (c == '*' && i + 1 < length && line[i + 1] == '/') {
                    m_state = kPlain;
                    ++i;
                }
                break;
            case kSingle:
            case kDouble:
                if (c == '\\') {
                    ++i;  // the escaped character (a line break when the line ends here)
                } else if ((m_state == kSingle && c == '\'') || (m_state == kDouble && c == '"')) {
                    m_state = kPlain;
                }
                break;
            case kBack:
                if (c == '`') m_state = kPlain;
                break;
        }
    }
    // In the plain state a last ";" is the statement's own: one in a quote or comment would have
    // left it open or be followed by the quote or "*/".
    return m_state == kPlain && last && line[last - 1] == ';' ? kSemicolon : kGoesOn;
}
