// The mail flow's inputs taken from the settings: outbound and housekeeping options, the
// global values of the call policy, the per-system table and the Calls rules. The start-up
// wiring calls these once after the configuration has been read.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/settings.h"
#include "config/system_section.h"
#include "config/work_time.h"
#include "mailflow/housekeeping.h"
#include "mailflow/queue.h"
#include "mailflow/splitter.h"

namespace kolok {

// A work-time window as the policy sees it; none for none.
Window windowOf(const std::optional<WorkTime>& w);

OutboundOptions outboundOptions(const Settings& s);
HousekeepingOptions housekeepingOptions(const Settings& s);
SplitterOptions splitterOptions(const Settings& s, SplitterView& view = headlessSplitterView());
// The phone translation of the Translate section; none without one.
std::function<std::string(const std::string&)> phoneTranslation(const TranslateSection& t);
// Global limits, ZMH, Special pairs, windows from nodelist time flags and the phone
// translation. The nodelist lookup (nodelistLookup), the clock and the table are set by the
// caller.
void fillPolicy(NodePolicy& policy, const Settings& s);
NodeSection nodeSection(const SystemSection& s);
// Every per-system section and password file record of the settings.
void buildSystemTable(SystemTable& table, const Settings& s, const NodePolicy& policy);
CallRules callRules(const Settings& s);
// The configuration of a manual call from the texts of an address and a work time (an empty
// time text: none); the window is dropped when its text is not valid.
NodeConfig manualNodeConfig(std::string_view address, const std::string& timeText,
                            const FIDOAddress* defaultAddress, const NodePolicy& policy);

} // namespace kolok
