#include "core/regex.h"

#include <cstring>

namespace kolok {

namespace {

// Parse flags, as the classic compiler keeps them.
constexpr int kWorst = 0;    // may match the empty text
constexpr int kHasWidth = 1; // matches at least one character
constexpr int kSimple = 2;   // one character: repeated without branches
constexpr int kSpStart = 4;  // starts with * or +

constexpr long kNode = 3; // a program node: operator and a two-byte link
constexpr long kTooBig = 32767;

bool isMult(char c) {
    return c == '*' || c == '+' || c == '?';
}

// The parse tree.
struct Tree {
    enum Kind { Alt, Cat, Lit, Any, Set, Bol, Eol, Star, Plus, Quest } kind;
    explicit Tree(Kind k = Cat) : kind(k) {}
    std::vector<Tree> kids;
    std::string lit;
    std::bitset<256> set;
    bool negate = false;
};

struct Failure {
    const char* text;
};

} // namespace

class RegexCompiler {
  public:
    explicit RegexCompiler(std::string_view s) : s_(s) {}

    Tree parse() {
        size_ = 1; // the program's magic byte
        int flags;
        return reg(false, flags);
    }
    long size() const { return size_; }

    static void emit(const Tree& t, Regex& re) {
        auto& p = re.prog_;
        using I = Regex::Inst;
        switch (t.kind) {
        case Tree::Lit:
            for (char c : t.lit)
                p.push_back({I::Char, static_cast<unsigned char>(c)});
            break;
        case Tree::Any:
            p.push_back({I::Any});
            break;
        case Tree::Bol:
            p.push_back({I::Bol});
            break;
        case Tree::Eol:
            p.push_back({I::Eol});
            break;
        case Tree::Set: {
            std::bitset<256> s = t.negate ? ~t.set : t.set;
            s.reset(0); // the text's end is never a class character
            re.sets_.push_back(s);
            I in{I::Set};
            in.x = static_cast<int>(re.sets_.size() - 1);
            p.push_back(in);
            break;
        }
        case Tree::Cat:
            for (const Tree& k : t.kids)
                emit(k, re);
            break;
        case Tree::Alt: {
            std::vector<std::size_t> jumps;
            for (std::size_t i = 0; i < t.kids.size(); ++i) {
                std::size_t split = 0;
                const bool last = i + 1 == t.kids.size();
                if (!last) {
                    split = p.size();
                    p.push_back({I::Split});
                    p[split].x = static_cast<int>(p.size());
                }
                emit(t.kids[i], re);
                if (!last) {
                    jumps.push_back(p.size());
                    p.push_back({I::Jmp});
                    p[split].y = static_cast<int>(p.size());
                }
            }
            for (std::size_t j : jumps)
                p[j].x = static_cast<int>(p.size());
            break;
        }
        case Tree::Star: {
            const std::size_t split = p.size();
            p.push_back({I::Split});
            p[split].x = static_cast<int>(p.size());
            emit(t.kids[0], re);
            I jmp{I::Jmp};
            jmp.x = static_cast<int>(split);
            p.push_back(jmp);
            p[split].y = static_cast<int>(p.size());
            break;
        }
        case Tree::Plus: {
            const std::size_t start = p.size();
            emit(t.kids[0], re);
            I split{I::Split};
            split.x = static_cast<int>(start);
            split.y = static_cast<int>(p.size() + 1);
            p.push_back(split);
            break;
        }
        case Tree::Quest: {
            const std::size_t split = p.size();
            p.push_back({I::Split});
            p[split].x = static_cast<int>(p.size());
            emit(t.kids[0], re);
            p[split].y = static_cast<int>(p.size());
            break;
        }
        }
    }

  private:
    char cur() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    // Alternatives, either the whole expression or inside "(" ")".
    Tree reg(bool paren, int& flags) {
        flags = kHasWidth;
        if (paren) {
            if (npar_ >= 10) throw Failure{"too many ()"};
            ++npar_;
            size_ += kNode; // OPEN
        }
        Tree alt{Tree::Alt};
        int f;
        alt.kids.push_back(branch(f));
        if (!(f & kHasWidth)) flags &= ~kHasWidth;
        flags |= f & kSpStart;
        while (cur() == '|') {
            ++pos_;
            alt.kids.push_back(branch(f));
            if (!(f & kHasWidth)) flags &= ~kHasWidth;
            flags |= f & kSpStart;
        }
        size_ += kNode; // CLOSE or END
        if (paren) {
            if (cur() != ')') throw Failure{"unmatched ()"};
            ++pos_;
        } else if (pos_ < s_.size()) {
            if (cur() == ')') throw Failure{"unmatched ()"};
            throw Failure{"junk on end"};
        }
        return alt.kids.size() == 1 ? std::move(alt.kids[0]) : alt;
    }

    Tree branch(int& flags) {
        flags = kWorst;
        size_ += kNode; // BRANCH
        Tree cat{Tree::Cat};
        while (pos_ < s_.size() && cur() != '|' && cur() != ')') {
            int f;
            cat.kids.push_back(piece(f));
            flags |= f & kHasWidth;
            if (cat.kids.size() == 1) flags |= f & kSpStart;
        }
        if (cat.kids.empty()) size_ += kNode; // NOTHING
        return cat;
    }

    Tree piece(int& flags) {
        int f;
        Tree atom = this->atom(f);
        const char op = cur();
        if (!isMult(op)) {
            flags = f;
            return atom;
        }
        if (!(f & kHasWidth) && op != '?') throw Failure{"*+ operand could be empty"};
        flags = op != '+' ? (kWorst | kSpStart) : (kWorst | kHasWidth);
        if (op == '*')
            size_ += (f & kSimple) ? kNode : 4 * kNode;
        else if (op == '+')
            size_ += (f & kSimple) ? kNode : 4 * kNode;
        else
            size_ += 3 * kNode;
        ++pos_;
        if (isMult(cur())) throw Failure{"nested *?+"};
        Tree rep{op == '*' ? Tree::Star : op == '+' ? Tree::Plus : Tree::Quest};
        rep.kids.push_back(std::move(atom));
        return rep;
    }

    Tree atom(int& flags) {
        flags = kWorst;
        const char c = s_[pos_++];
        switch (c) {
        case '^':
            size_ += kNode;
            return Tree{Tree::Bol};
        case '$':
            size_ += kNode;
            return Tree{Tree::Eol};
        case '.':
            size_ += kNode;
            flags = kHasWidth | kSimple;
            return Tree{Tree::Any};
        case '[':
            return bracket(flags);
        case '(': {
            int f;
            Tree t = reg(true, f);
            flags = f & (kHasWidth | kSpStart);
            return t;
        }
        case '|':
        case ')':
            throw Failure{"internal urp"}; // the callers stop before these
        case '?':
        case '+':
        case '*':
            throw Failure{"?+* follows nothing"};
        case '\\': {
            if (pos_ >= s_.size()) throw Failure{"trailing \\"};
            size_ += kNode + 2;
            flags = kHasWidth | kSimple;
            Tree t{Tree::Lit};
            t.lit = std::string(1, s_[pos_++]);
            return t;
        }
        default: {
            --pos_;
            static const char kMeta[] = "^$.[()|?*+\\";
            std::size_t len = 0;
            while (pos_ + len < s_.size() && !std::strchr(kMeta, s_[pos_ + len]))
                ++len;
            if (len == 0) throw Failure{"internal disaster"};
            const char ender = pos_ + len < s_.size() ? s_[pos_ + len] : '\0';
            if (len > 1 && isMult(ender)) --len; // the repetition takes the last character only
            flags = kHasWidth | (len == 1 ? kSimple : 0);
            size_ += kNode + static_cast<long>(len) + 1;
            Tree t{Tree::Lit};
            t.lit = std::string(s_.substr(pos_, len));
            pos_ += len;
            return t;
        }
        }
    }

    Tree bracket(int& flags) {
        Tree t{Tree::Set};
        size_ += kNode;
        auto add = [&](unsigned ch) {
            t.set.set(ch & 0xFF);
            ++size_;
        };
        if (cur() == '^') {
            t.negate = true;
            ++pos_;
        }
        if (cur() == ']' || cur() == '-') add(static_cast<unsigned char>(s_[pos_++]));
        while (pos_ < s_.size() && cur() != ']') {
            if (cur() == '-') {
                ++pos_;
                if (cur() == ']' || pos_ >= s_.size()) {
                    add('-');
                } else {
                    // The range starts after the character written before the "-".
                    unsigned from = static_cast<unsigned char>(s_[pos_ - 2]) + 1;
                    const unsigned to = static_cast<unsigned char>(s_[pos_]);
                    if (from > to + 1) throw Failure{"invalid [] range"};
                    for (; from <= to; ++from)
                        add(from);
                    ++pos_;
                }
            } else {
                add(static_cast<unsigned char>(s_[pos_++]));
            }
        }
        if (cur() != ']' || pos_ >= s_.size()) throw Failure{"unmatched []"};
        ++pos_;
        ++size_; // the class's terminator
        flags = kHasWidth | kSimple;
        return t;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int npar_ = 1; // the whole match counts as the first of the ten
    long size_ = 0;
};

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string& error) {
    // The pattern is a C text: it ends at a NUL.
    if (auto nul = pattern.find('\0'); nul != std::string_view::npos)
        pattern = pattern.substr(0, nul);
    RegexCompiler c(pattern);
    Tree tree;
    try {
        tree = c.parse();
    } catch (const Failure& f) {
        error = f.text;
        return nullptr;
    }
    if (c.size() >= kTooBig) {
        error = "regexp too big";
        return nullptr;
    }
    std::unique_ptr<Regex> re(new Regex());
    re->pattern_ = std::string(pattern);
    re->size_ = c.size();
    RegexCompiler::emit(tree, *re);
    re->prog_.push_back({Inst::Match});
    return re;
}

int Regex::match(std::string_view text, std::string* error) const {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    const std::size_t n = text.size();
    const std::size_t states = prog_.size() * (n + 1);
    const bool memo = states <= kStateBits;
    std::vector<bool> visited(memo ? states : 0);
    std::uint64_t steps = 0;
    struct Thread {
        int pc;
        std::size_t sp;
    };
    std::vector<Thread> stack;
    const bool anchored = !prog_.empty() && prog_[0].op == Inst::Bol;
    for (std::size_t start = 0; start <= n; ++start) {
        if (anchored && start > 0) break;
        stack.push_back({0, start});
        while (!stack.empty()) {
            Thread t = stack.back();
            stack.pop_back();
            for (;;) {
                if (memo) {
                    const std::size_t k = static_cast<std::size_t>(t.pc) * (n + 1) + t.sp;
                    if (visited[k]) break;
                    visited[k] = true;
                } else if (++steps > kStepBudget) {
                    if (error) *error = kBudgetText;
                    return 0;
                }
                const Inst& in = prog_[static_cast<std::size_t>(t.pc)];
                bool ok = true;
                switch (in.op) {
                case Inst::Char:
                    ok = t.sp < n && static_cast<unsigned char>(text[t.sp]) == in.c;
                    if (ok) ++t.sp, ++t.pc;
                    break;
                case Inst::Any:
                    ok = t.sp < n;
                    if (ok) ++t.sp, ++t.pc;
                    break;
                case Inst::Set:
                    ok = t.sp < n && sets_[static_cast<std::size_t>(in.x)].test(
                                         static_cast<unsigned char>(text[t.sp]));
                    if (ok) ++t.sp, ++t.pc;
                    break;
                case Inst::Bol:
                    ok = t.sp == 0;
                    ++t.pc;
                    break;
                case Inst::Eol:
                    ok = t.sp == n;
                    ++t.pc;
                    break;
                case Inst::Jmp:
                    t.pc = in.x;
                    break;
                case Inst::Split:
                    stack.push_back({in.y, t.sp});
                    t.pc = in.x;
                    break;
                case Inst::Match:
                    return 1;
                }
                if (!ok) break;
            }
        }
    }
    return 0;
}

std::unique_ptr<Regex> regcomp(const char* text, std::string& error) {
    if (!text) {
        error = "NULL argument";
        return nullptr;
    }
    return Regex::compile(text, error);
}

int regexec(const Regex* re, const char* text, std::string* error) {
    if (!re || !text) {
        if (error) *error = "NULL parameter";
        return 0;
    }
    return re->match(text, error);
}

int maskMach(const Regex* re, const char* text) {
    return re ? regexec(re, text) : 0;
}

} // namespace kolok
