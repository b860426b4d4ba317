#include "open_scope.hpp"

#include <bitset>
#include <optional>
#include <vector>

namespace shell {

namespace {

// The pattern is compiled into a small program of byte tests, forks and
// jumps (Thompson's construction) and run over the target with every live
// thread advanced one byte at a time. No thread is ever resumed at an
// earlier position, so a target of any shape costs the same: std::regex
// instead backtracks by recursion, once per byte, and a long target ran it
// off the stack.
using ByteSet = std::bitset<256>;

struct Instruction {
    enum Kind { Bytes, Split, Jump, AtStart, AtEnd, Match } kind;
    ByteSet bytes;
    int next = 0;
    int other = 0; // Split: the second branch
};

// The syntax tree between parsing and emitting.
struct Node {
    enum Kind { Bytes, Concat, Alternate, Star, Plus, Optional, AtStart, AtEnd, Empty } kind;
    ByteSet bytes;
    std::vector<Node> children;
};

ByteSet range(unsigned char first, unsigned char last)
{
    ByteSet set;
    for (unsigned c = first; c <= last; ++c)
        set.set(c);
    return set;
}

ByteSet word_bytes()
{
    ByteSet set = range('a', 'z') | range('A', 'Z') | range('0', '9');
    set.set('_');
    return set;
}

ByteSet space_bytes()
{
    ByteSet set;
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        set.set(c);
    return set;
}

class Parser {
public:
    explicit Parser(std::string_view pattern) : m_text(pattern) {}

    std::optional<Node> parse()
    {
        auto node = alternation(0);
        if (!node || m_at != m_text.size())
            return std::nullopt;
        return node;
    }

private:
    // Nesting deeper than this is not a scope anyone writes.
    static constexpr int max_depth = 64;

    bool more() const { return m_at < m_text.size(); }
    char peek() const { return m_text[m_at]; }

    std::optional<Node> alternation(int depth)
    {
        if (depth > max_depth)
            return std::nullopt;
        auto first = sequence(depth);
        if (!first)
            return std::nullopt;
        if (!more() || peek() != '|')
            return first;
        Node node {Node::Alternate, {}, {std::move(*first)}};
        while (more() && peek() == '|') {
            ++m_at;
            auto next = sequence(depth);
            if (!next)
                return std::nullopt;
            node.children.push_back(std::move(*next));
        }
        return node;
    }

    std::optional<Node> sequence(int depth)
    {
        Node node {Node::Concat, {}, {}};
        while (more() && peek() != '|' && peek() != ')') {
            auto atom = repeated(depth);
            if (!atom)
                return std::nullopt;
            node.children.push_back(std::move(*atom));
        }
        return node;
    }

    std::optional<Node> repeated(int depth)
    {
        auto atom = single(depth);
        if (!atom)
            return std::nullopt;
        while (more() && (peek() == '*' || peek() == '+' || peek() == '?')) {
            char quantifier = m_text[m_at++];
            // A lazy quantifier matches the same targets; only a search's
            // yes or no is asked here.
            if (more() && peek() == '?')
                ++m_at;
            Node::Kind kind = quantifier == '*' ? Node::Star : quantifier == '+' ? Node::Plus : Node::Optional;
            if (atom->kind == Node::AtStart || atom->kind == Node::AtEnd)
                return std::nullopt;
            atom = Node {kind, {}, {std::move(*atom)}};
        }
        return atom;
    }

    std::optional<Node> single(int depth)
    {
        char c = m_text[m_at++];
        switch (c) {
        case '(': {
            if (m_text.substr(m_at, 2) == "?:")
                m_at += 2;
            else if (more() && peek() == '?')
                return std::nullopt; // look-arounds
            auto inner = alternation(depth + 1);
            if (!inner || !more() || peek() != ')')
                return std::nullopt;
            ++m_at;
            return inner;
        }
        case '[':
            return bracket();
        case '.': {
            ByteSet any;
            any.set();
            any.reset('\n');
            any.reset('\r');
            return Node {Node::Bytes, any, {}};
        }
        case '^':
            return Node {Node::AtStart, {}, {}};
        case '$':
            return Node {Node::AtEnd, {}, {}};
        case '\\': {
            auto set = escape(false);
            if (!set)
                return std::nullopt;
            return Node {Node::Bytes, *set, {}};
        }
        case '*':
        case '+':
        case '?':
        case '{':
        case ')':
            return std::nullopt;
        default: {
            ByteSet one;
            one.set(static_cast<unsigned char>(c));
            return Node {Node::Bytes, one, {}};
        }
        }
    }

    // After a backslash. In a class, \b would be a backspace; elsewhere a
    // word boundary, which this matcher does not do.
    std::optional<ByteSet> escape(bool in_class)
    {
        if (!more())
            return std::nullopt;
        char c = m_text[m_at++];
        ByteSet set;
        switch (c) {
        case 'w':
            return word_bytes();
        case 'W':
            return ~word_bytes();
        case 'd':
            return range('0', '9');
        case 'D':
            return ~range('0', '9');
        case 's':
            return space_bytes();
        case 'S':
            return ~space_bytes();
        case 'n':
            set.set('\n');
            return set;
        case 'r':
            set.set('\r');
            return set;
        case 't':
            set.set('\t');
            return set;
        case 'f':
            set.set('\f');
            return set;
        case 'v':
            set.set('\v');
            return set;
        case 'b':
            if (!in_class)
                return std::nullopt;
            set.set('\b');
            return set;
        default:
            // Only punctuation stands for itself: a letter or digit would be
            // an escape of a kind not handled here (\x, \u, \1...).
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || static_cast<unsigned char>(c) >= 0x80)
                return std::nullopt;
            set.set(static_cast<unsigned char>(c));
            return set;
        }
    }

    std::optional<Node> bracket()
    {
        bool negated = more() && peek() == '^';
        if (negated)
            ++m_at;
        ByteSet set;
        while (true) {
            if (!more())
                return std::nullopt;
            char c = m_text[m_at++];
            if (c == ']')
                break;
            ByteSet item;
            std::optional<unsigned char> low;
            if (c == '\\') {
                auto escaped = escape(true);
                if (!escaped)
                    return std::nullopt;
                item = *escaped;
                if (item.count() == 1)
                    low = static_cast<unsigned char>(first_of(item));
            } else {
                low = static_cast<unsigned char>(c);
                item.set(*low);
            }
            // A range, unless the '-' is the class's last character.
            if (low && m_at + 1 < m_text.size() && peek() == '-' && m_text[m_at + 1] != ']') {
                ++m_at;
                char d = m_text[m_at++];
                std::optional<unsigned char> high;
                if (d == '\\') {
                    auto escaped = escape(true);
                    if (!escaped || escaped->count() != 1)
                        return std::nullopt;
                    high = static_cast<unsigned char>(first_of(*escaped));
                } else {
                    high = static_cast<unsigned char>(d);
                }
                if (*high < *low)
                    return std::nullopt;
                item = range(*low, *high);
            }
            set |= item;
        }
        return Node {Node::Bytes, negated ? ~set : set, {}};
    }

    static std::size_t first_of(const ByteSet& set)
    {
        for (std::size_t i = 0; i < set.size(); ++i)
            if (set.test(i))
                return i;
        return 0;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

class Program {
public:
    explicit Program(const Node& tree)
    {
        emit(tree);
        m_code.push_back({Instruction::Match, {}, 0, 0});
    }

    // Whether the pattern matches anywhere in the target (a search).
    bool search(std::string_view target) const
    {
        std::vector<int> current, next;
        std::vector<std::size_t> seen(m_code.size(), std::size_t(-1));
        for (std::size_t at = 0; at <= target.size(); ++at) {
            // A new thread at every position: the match may start anywhere.
            if (add(current, seen, at, 0, target.size()))
                return true;
            if (at == target.size())
                break;
            const auto byte = static_cast<unsigned char>(target[at]);
            next.clear();
            for (int pc : current) {
                const Instruction& step = m_code[pc];
                if (step.kind == Instruction::Bytes && step.bytes.test(byte)) {
                    if (add(next, seen, at + 1, step.next, target.size()))
                        return true;
                }
            }
            current.swap(next);
        }
        return false;
    }

private:
    int here() const { return static_cast<int>(m_code.size()); }

    void emit(const Node& node)
    {
        switch (node.kind) {
        case Node::Bytes:
            m_code.push_back({Instruction::Bytes, node.bytes, here() + 1, 0});
            break;
        case Node::AtStart:
            m_code.push_back({Instruction::AtStart, {}, here() + 1, 0});
            break;
        case Node::AtEnd:
            m_code.push_back({Instruction::AtEnd, {}, here() + 1, 0});
            break;
        case Node::Empty:
            break;
        case Node::Concat:
            for (const Node& child : node.children)
                emit(child);
            break;
        case Node::Alternate: {
            // split a, rest; a: first; jump end; rest: split b, ...
            std::vector<int> jumps;
            for (std::size_t i = 0; i + 1 < node.children.size(); ++i) {
                int split = here();
                m_code.push_back({Instruction::Split, {}, split + 1, 0});
                emit(node.children[i]);
                jumps.push_back(here());
                m_code.push_back({Instruction::Jump, {}, 0, 0});
                m_code[split].other = here();
            }
            emit(node.children.back());
            for (int jump : jumps)
                m_code[jump].next = here();
            break;
        }
        case Node::Star: {
            int split = here();
            m_code.push_back({Instruction::Split, {}, split + 1, 0});
            emit(node.children[0]);
            m_code.push_back({Instruction::Jump, {}, split, 0});
            m_code[split].other = here();
            break;
        }
        case Node::Plus: {
            int start = here();
            emit(node.children[0]);
            m_code.push_back({Instruction::Split, {}, start, here() + 1});
            break;
        }
        case Node::Optional: {
            int split = here();
            m_code.push_back({Instruction::Split, {}, split + 1, 0});
            emit(node.children[0]);
            m_code[split].other = here();
            break;
        }
        }
    }

    // Adds the thread at pc and everything it reaches without reading a
    // byte; true when one of them is the match. `seen` keeps each
    // instruction to one thread per position, which also ends the loops of
    // a repeated empty match.
    bool add(std::vector<int>& threads, std::vector<std::size_t>& seen, std::size_t at, int pc, std::size_t end) const
    {
        std::vector<int> pending {pc};
        while (!pending.empty()) {
            int p = pending.back();
            pending.pop_back();
            if (seen[p] == at)
                continue;
            seen[p] = at;
            const Instruction& step = m_code[p];
            switch (step.kind) {
            case Instruction::Match:
                return true;
            case Instruction::Bytes:
                threads.push_back(p);
                break;
            case Instruction::Jump:
                pending.push_back(step.next);
                break;
            case Instruction::Split:
                pending.push_back(step.other);
                pending.push_back(step.next);
                break;
            case Instruction::AtStart:
                if (at == 0)
                    pending.push_back(step.next);
                break;
            case Instruction::AtEnd:
                if (at == end)
                    pending.push_back(step.next);
                break;
            }
        }
        return false;
    }

    std::vector<Instruction> m_code;
};

// A scope longer than this is not one anyone writes either.
constexpr std::size_t max_pattern_bytes = 4096;

} // namespace

Status open_scope_check(const std::string& pattern, std::string_view target)
{
    if (target.size() > max_open_target_bytes)
        return fail("the target is " + std::to_string(target.size()) + " bytes long; targets longer than "
                    + std::to_string(max_open_target_bytes) + " bytes are not opened");
    std::optional<Node> tree;
    if (pattern.size() <= max_pattern_bytes)
        tree = Parser(pattern).parse();
    // A scope that does not compile opens nothing.
    if (!tree || !Program(*tree).search(target))
        return fail("the target is not allowed by the open scope: " + std::string(target));
    return {};
}

bool open_scope_allows(const std::string& pattern, const std::string& target)
{
    return open_scope_check(pattern, target).ok();
}

} // namespace shell
