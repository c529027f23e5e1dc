/*
 * Builds the mail flow from the settings, passing the outbound, policy and system table to the
 * parts that work on them; members are constructed in their declared order, which the initializers
 * rely on.
 */
#include "mailflow/mail_flow.h"

#include "mailflow/policy_setup.h"
#include "nodelist/lookup.h"

namespace kolok {

namespace {

NodePolicy makePolicy(const Settings& s, NodelistIndex* nodelist,
                      std::function<std::string(const std::string&)> translate) {
    NodePolicy p;
    fillPolicy(p, s);
    if (nodelist) p.lookup = nodelistLookup(*nodelist);
    // Replaces the translation fillPolicy may have set, so it has to come after that call.
    if (translate) p.translate = std::move(translate);
    return p;
}

} // namespace

// Housekeeping gets a copy of setRts and the splitter, declared last, takes the original; swapping
// them would hand over an emptied function.
MailFlow::MailFlow(const Settings& s, Log& log, QueueView& view, NodelistIndex* nodelist,
                   std::function<std::string(const std::string&)> translate,
                   std::function<void(bool)> setRts, SplitterView& splitterView)
    : outbound_(outboundOptions(s), log), policy_(makePolicy(s, nodelist, std::move(translate))),
      queue_(outbound_, policy_, systems_, callRules(s), log, view),
      housekeeping_(outbound_, housekeepingOptions(s), log, setRts),
      splitter_(outbound_, splitterOptions(s, splitterView), log, std::move(setRts)) {
    // The table is a later member than the policy, so the two are joined and the table filled only
    // once both exist.
    policy_.table = &systems_;
    buildSystemTable(systems_, s, policy_);
}

} // namespace kolok
