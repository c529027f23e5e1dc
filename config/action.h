// The action record shared by schedule events, flag files, key bindings, the Connect and
// HandShake pairs and the BBS action; the reader of the action syntax; the key-name table.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/object.h"

namespace kolok {

class CfgReader;

enum SchedType : std::int16_t {
    SchedTypeUnknown = 0, // flags, keys, pairs
    SchedTypeEvent = 1,
    SchedTypeForce = 2,
};

enum SchedAction : std::int16_t {
    SchedActionNothing = 0,
    SchedActionPoll = 1,
    SchedActionExit = 2,
    SchedActionExec = 3,
    SchedActionExecClose = 4,
    SchedActionRun = 5,
    SchedActionCreate = 6,
    SchedActionSend = 7,
    SchedActionGet = 8,
    SchedActionHangUp = 9,
    SchedActionLog = 10,
    SchedActionReScan = 11,
    SchedActionSplit = 12,
    SchedActionDrop = 13,
    SchedActionReset = 14,
    SchedActionBSY = 15,
};

class SchedRecord : public Object {
  public:
    std::int16_t Type = SchedTypeUnknown;
    std::int16_t Action = SchedActionNothing;
    std::int16_t Code = 0;             // events: done today (1/0); key bindings: the key code
    std::int16_t DayOfWeek = 0;        // 0 any day, else the weekday (0 Sunday .. 6 Saturday)
    std::int16_t DayOfMonth = 0;       // 0 any day
    std::int32_t Start = 0;            // seconds after midnight
    std::optional<std::string> Name;   // event name; for flags the flag file path
    std::optional<std::string> Params; // command line, file name, log text or flag path
    std::int32_t Flavour = 0;          // Normal 2 or Crash 3 for Poll, Drop, Send, Get
    std::optional<FIDOAddress> Address;
    std::int16_t RC = 0; // exit code of Exit

    int isA() const override { return 264; }
    const char* nameOf() const override { return "SchedRecord"; }
    void printOn(std::ostream& out) const override;
};

// Names used by the print form; "*Unknown*" outside the tables.
const char* schedTypeName(int type);
const char* schedActionName(int action);

// What the action reader needs besides its tokens.
struct ActionContext {
    const std::optional<std::string>* flagsDir = nullptr; // the Flags directory, if defined
    const FIDOAddress* mainAddress = nullptr;             // completes omitted address parts
    const char* sectionName = "KEYs"; // named when a flag needs the Flags directory
};

// Reads an action keyword and its parameters into the record. 0 ok, 1 the input ended,
// 2 error already reported, 3 unexpected token (the reader's token holds it).
int parseAction(SchedRecord& record, CfgReader& reader, const ActionContext& context);

// Checks a flag file name and completes a bare one with the Flags directory. 0 ok, 2 reported.
int completeFlagName(std::string& name, CfgReader& reader, const ActionContext& context);

// Key names: the PC key code of a name (compared without regard to case, first match wins),
// or -1 when the table has no such name.
int keyCode(std::string_view name);
// The table, in order (256 entries).
struct KeyName {
    std::string name;
    std::uint16_t code;
};
const KeyName* keyNameTable(std::size_t& count);

} // namespace kolok
