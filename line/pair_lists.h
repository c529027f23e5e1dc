// The pair lists built from the configuration: the Connect list (whole modem responses), the
// HandShake list (texts a caller sends at the answering banner) and the XLAT word pairs that
// the terminal joins to its own sequences. The schedule actions run through a callable given
// by the wiring (the schedule's doEventKey with no queue position and persist off).
#pragma once

#include <functional>
#include <vector>

#include "config/action.h"
#include "config/settings.h"
#include "ui/pair.h"

namespace kolok {

class Log;

using RunRecord = std::function<int(const SchedRecord&)>;

// The two ESC characters a human caller types at the banner.
inline constexpr const char* kHandShakeEscapes = "\x1b\x1b";

// One doSched pair for each entry, in order; each keeps its own copy of the record.
std::vector<Pair> schedPairs(const std::vector<ActionPair>& entries, const RunRecord& run,
                             Log* log = nullptr);
// The Connect list.
inline std::vector<Pair> connectPairs(const std::vector<ActionPair>& entries, const RunRecord& run,
                                      Log* log = nullptr) {
    return schedPairs(entries, run, log);
}
// The HandShake list: the built-in doDo pair of two ESC characters (escapes), then the
// configured entries.
std::vector<Pair> handShakePairs(const std::vector<ActionPair>& entries,
                                 std::function<void()> escapes, const RunRecord& run,
                                 Log* log = nullptr);
// The HandShake texts for matching alone, in the same order (the actions stay with the caller).
std::vector<Pair> handShakeMatchers(const std::vector<std::string>& texts);
// The XLAT word pairs in configuration order: Display words doOut, Answer words doModem.
std::vector<Pair> xlatPairs(const std::vector<WordPair>& words, Log* log = nullptr);

} // namespace kolok
