// StatementLexer: where a statement written to a query log stands after each of its lines, read as
// the server reads SQL text, so a log reader knows whether the next line still belongs to it.
//
// Quoted texts ('...', "..." with backslash escapes and doubled quotes, `...` with doubled
// backquotes) and block comments ("/* ... */") run across lines. "-- " (two dashes followed by a
// blank or any control character, the line break included) and "#" comment to the end of the
// line, so a quote inside them opens nothing; "--" followed by anything else is two minus signs
// ("SELECT 1--1"). An executable comment ("/*!", "/*!50100", "/*M!") is text: its quotes count,
// and its "*/" closes it.
//
// The server writes ";" after the text of every slow-log entry. When the text ends in a "-- " or
// "#" comment, that ";" lands inside the comment, so a line ending so may end the statement too.
#pragma once

#include <cstddef>

class StatementLexer {
public:
    // What a line ends with (trailing blanks aside).
    enum LineEnd {
        kGoesOn = 0,        // anything else: the statement may go on
        kInComment,         // a "-- " or "#" comment (not ending in ";"): the line break ends it
        kSemicolon,         // a ";" of the statement's text, outside quotes and comments
        kCommentSemicolon,  // a ";" as the last character of a "-- " or "#" comment
    };

    void Reset() {
        m_state = kPlain;
        m_executable = false;
    }
    // Moves the state over one line (without its line break).
    LineEnd Line(const char* line, size_t length);
    // The last line left a quoted text or a block comment open: the next line continues it.
    bool Open() const { return m_state != kPlain; }

private:
    enum State { kPlain = 0, kBlockComment, kSingle, kDouble, kBack };
    State m_state = kPlain;
    bool m_executable = false;  // inside "/*! ... */", whose text is read as statement text
};
