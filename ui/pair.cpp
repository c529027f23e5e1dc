#include "ui/pair.h"

#include <utility>

#include "core/helpers.h"
#include "core/log.h"
#include "platform/cp866.h"

namespace kolok {

Pair::Pair(std::string pattern, std::string text, doType kind, Log* log)
    : pattern_(std::move(pattern)), kind_(kind), text_(std::move(text)), log_(log) {
    if (kind != doOut && kind != doModem) {
        kind_ = doOut;
        if (log_)
            logText(*log_, "В Pair::Pair( char*, char*, Pair::doType ) неверный Pair::doType"_cp);
    }
}

Pair::Pair(std::string pattern, std::function<void()> action, Log* log)
    : pattern_(std::move(pattern)), kind_(doDo), function_(std::move(action)), log_(log) {}

Pair::Pair(std::int32_t key, std::string text, Log* log)
    : key_(key), kind_(doKey), text_(std::move(text)), log_(log) {}

Pair::Pair(std::int32_t key, std::function<void()> action, Log* log)
    : key_(key), kind_(doKeyDo), function_(std::move(action)), log_(log) {}

Pair::Pair(std::string pattern, ScheduleCall action, Log* log)
    : pattern_(std::move(pattern)), kind_(doSched), sched_(std::move(action)), log_(log) {}

Pair::Pair(std::string pattern, std::uint32_t number, Log* log)
    : pattern_(std::move(pattern)), kind_(doEMSI), number_(number), log_(log) {}

bool Pair::textKind() const {
    return kind_ != doKey && kind_ != doKeyDo && kind_ != doNone;
}

bool Pair::hasAction() const {
    switch (kind_) {
    case doOut:
    case doModem:
    case doKey:
    case doEMSI:
        return true;
    case doDo:
    case doKeyDo:
        return static_cast<bool>(function_);
    case doSched:
        return static_cast<bool>(sched_);
    default:
        return false;
    }
}

Pair::PairRez Pair::compare(unsigned char c) {
    if (!textKind() || pattern_.empty()) return PairRez::NoMatch;
    if (current_ >= pattern_.size()) current_ = 0;
    if (static_cast<unsigned char>(pattern_[current_]) == c) {
        if (++current_ == pattern_.size()) {
            current_ = 0;
            return PairRez::Complete;
        }
        return PairRez::Partial;
    }
    // The differing byte is not tried against the first character again.
    const bool last = current_ + 1 == pattern_.size();
    current_ = 0;
    return last ? PairRez::LastMissed : PairRez::NoMatch;
}

bool Pair::matchesKey(std::int32_t key) const {
    return (kind_ == doKey || kind_ == doKeyDo) && key_ == key;
}

bool Pair::matchesText(std::string_view text) const {
    return kind_ == doSched && pattern_ == text;
}

Pair::Result Pair::process(const Output& terminal) const {
    Result r;
    if (!hasAction()) {
        if (log_) logText(*log_, "В Pair::process() action==NULL"_cp);
        return r;
    }
    switch (kind_) {
    case doOut:
        if (terminal) terminal(text_);
        break;
    case doModem:
        if (terminal) terminal(pattern_);
        r.text = text_;
        break;
    case doKey:
        r.text = text_;
        break;
    case doDo:
    case doKeyDo:
        function_();
        break;
    case doSched:
        r.number = sched_.run();
        break;
    case doEMSI:
        r.number = number_;
        break;
    default:
        if (log_)
            logMessage(*log_, CP_FMT("В Pair::process() неизвестное Pair::doType=%d",
                                     static_cast<int>(kind_)));
        break;
    }
    return r;
}

std::int32_t Pair::hashValue() const {
    return kind_ == doKey || kind_ == doKeyDo ? key_ : STRHASH(pattern_);
}

bool Pair::isEqual(const Pair& other) const {
    if (kind_ != other.kind_) return false;
    return kind_ == doKey || kind_ == doKeyDo ? key_ == other.key_ : pattern_ == other.pattern_;
}

void Pair::printOn(std::ostream& out) const {
    if (kind_ == doKey || kind_ == doKeyDo) {
        out << "{{Key:" << key_ << "}{NoCurrent";
    } else {
        out << "{{Pattern:";
        STRITEM(out, pattern_);
        out << "}{Current:";
        STRITEM(out, std::string_view(pattern_).substr(std::min(current_, pattern_.size())));
    }
    out << "}{Do:";
    const void* fn = function_ ? static_cast<const void*>(&function_) : nullptr;
    switch (kind_) {
    case doOut:
        out << "doOut:";
        STRITEM(out, text_);
        break;
    case doDo:
        out << "doDo:" << fn;
        break;
    case doModem:
        out << "doModem:";
        STRITEM(out, text_);
        break;
    case doKey:
        out << "doKey:";
        STRITEM(out, text_);
        break;
    case doKeyDo:
        out << "doKeyDo:" << fn;
        break;
    case doSched:
        out << "doSched:";
        if (sched_.print)
            sched_.print(out);
        else
            out << "<Null>";
        break;
    case doEMSI:
        out << "doEMSI:" << number_;
        break;
    default:
        out << "<Unknown>" << number_;
        break;
    }
    out << "}}\n";
}

int feedPairs(std::vector<Pair>& pairs, unsigned char c) {
    int found = -1;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (pairs[i].compare(c) == Pair::PairRez::Complete && found < 0)
            found = static_cast<int>(i);
    if (found >= 0)
        for (Pair& p : pairs)
            p.reset();
    return found;
}

} // namespace kolok
