#include "sched/event_key.h"

#include <cerrno>
#include <cstdio>

#include "mailflow/generate.h"
#include "mailflow/housekeeping.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "sched/schedule.h"

namespace kolok {

void EventKeys::rescan() {
    if (targets_.rescanner) targets_.rescanner->rescanNow();
}

int EventKeys::doEventKey(int queuePosition, bool persist, const SchedRecord& r) {
    switch (r.Action) {
    case SchedActionNothing:
        logText(log_, "Пустое действие"_cp);
        return 0;

    case SchedActionPoll:
    case SchedActionDrop:
    case SchedActionSend:
    case SchedActionGet: {
        if (!r.Address) return 0;
        const bool withFile = r.Action == SchedActionSend || r.Action == SchedActionGet;
        if (withFile && !r.Params) return 0;
        if (targets_.outbound) {
            const Outbound& out = *targets_.outbound;
            switch (r.Action) {
            case SchedActionPoll:
                generatePoll(out, *r.Address, r.Flavour);
                break;
            case SchedActionDrop:
                removePoll(out, *r.Address, r.Flavour);
                break;
            case SchedActionSend:
                generateSend(out, *r.Address, *r.Params, r.Flavour);
                break;
            default:
                generateRequest(out, *r.Address, *r.Params, r.Flavour);
                break;
            }
        }
        rescan();
        return 0;
    }

    case SchedActionExit:
        if (persist && targets_.schedule) targets_.schedule->saveSchedule();
        return r.RC;

    case SchedActionExec:
    case SchedActionExecClose:
    case SchedActionRun: {
        if (!targets_.runExternal) return 0;
        const FIDOAddress* node = nullptr;
        if (persist && queuePosition >= 0 && targets_.queueAddress)
            node = targets_.queueAddress(queuePosition);
        if (!node) node = targets_.mainAddress;
        return targets_.runExternal(r, node);
    }

    case SchedActionCreate: {
        const std::string name = r.Params.value_or("");
        if (UniqueFile(name.empty() ? nullptr : std::fopen(name.c_str(), "ab"))) {
            logMessage(log_, CP_FMT("Создан флаг %s", name.c_str()));
        } else {
            logMessage(log_, CP_FMT("Hевозможно создать флаг `%s' - %s", name.c_str(),
                                    errorText(name.empty() ? ENOENT : errno).c_str()));
        }
        return 0;
    }

    case SchedActionHangUp:
        logText(log_, "Положим тpубку"_cp);
        if (targets_.resetModem) targets_.resetModem();
        return 0;

    case SchedActionLog:
        logText(log_, r.Params ? std::string_view(*r.Params) : std::string_view("<Not specified>"));
        return 0;

    case SchedActionReScan:
        logText(log_, "Запущен pескан"_cp);
        rescan();
        return 0;

    case SchedActionSplit:
        logText(log_, "Запущен цикл сплиттеpа"_cp);
        if (targets_.split) targets_.split();
        return 0;

    case SchedActionReset:
        logText(log_, "Запущен сбpос счетчиков"_cp);
        if (targets_.housekeeping) targets_.housekeeping->startTryReset();
        return 0;

    case SchedActionBSY:
        if (targets_.housekeeping) targets_.housekeeping->busyPass();
        return 0;

    default:
        logMessage(log_, "doEventKey() unknown action %d", static_cast<int>(r.Action));
        return 0;
    }
}

} // namespace kolok
