#include "line/pair_lists.h"

#include <memory>
#include <utility>

namespace kolok {

namespace {

ScheduleCall scheduleCall(const SchedRecord& record, const RunRecord& run) {
    auto kept = std::make_shared<const SchedRecord>(record);
    ScheduleCall a;
    if (run) a.run = [kept, run] { return run(*kept); };
    a.print = [kept](std::ostream& out) { kept->printOn(out); };
    return a;
}

} // namespace

std::vector<Pair> schedPairs(const std::vector<ActionPair>& entries, const RunRecord& run,
                             Log* log) {
    std::vector<Pair> pairs;
    pairs.reserve(entries.size());
    for (const ActionPair& e : entries)
        pairs.emplace_back(e.text, scheduleCall(e.action, run), log);
    return pairs;
}

std::vector<Pair> handShakePairs(const std::vector<ActionPair>& entries,
                                 std::function<void()> escapes, const RunRecord& run, Log* log) {
    std::vector<Pair> pairs;
    pairs.reserve(entries.size() + 1);
    pairs.emplace_back(std::string(kHandShakeEscapes), std::move(escapes), log);
    for (Pair& p : schedPairs(entries, run, log))
        pairs.push_back(std::move(p));
    return pairs;
}

std::vector<Pair> handShakeMatchers(const std::vector<std::string>& texts) {
    std::vector<Pair> pairs;
    pairs.reserve(texts.size() + 1);
    pairs.emplace_back(std::string(kHandShakeEscapes), std::function<void()>());
    for (const std::string& t : texts)
        pairs.emplace_back(t, ScheduleCall{});
    return pairs;
}

std::vector<Pair> xlatPairs(const std::vector<WordPair>& words, Log* log) {
    std::vector<Pair> pairs;
    pairs.reserve(words.size());
    for (const WordPair& w : words)
        pairs.emplace_back(w.from, w.to, w.kind == 2 ? Pair::doModem : Pair::doOut, log);
    return pairs;
}

} // namespace kolok
