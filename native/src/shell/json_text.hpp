#pragma once
// For scanners of raw JSON text that must pass over string literals (whose
// contents may hold anything: brackets, digits, escaped quotes).

namespace shell {

class JsonStringTracker {
public:
    // Fed every character in order; true when the character belongs to a
    // string literal, its quotes included.
    bool in_string(char c)
    {
        if (m_in_string) {
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_in_string = false;
            return true;
        }
        if (c == '"') {
            m_in_string = true;
            return true;
        }
        return false;
    }

private:
    bool m_in_string = false;
    bool m_escaped = false;
};

} // namespace shell
