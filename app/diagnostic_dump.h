// The two reports for the system operator: the diagnostic dump (every setting and the main
// lists, appended to Kolok!.Dmp) and the heap report (the allocator's state, appended to
// Kolok!.Cor). The dump run and the built-in keys Alt-D and Alt-C call them.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

#include "config/settings.h"

namespace kolok {

class CfgFileList;
class Log;
class Modem;
class NodelistIndex;
class Queue;
class Schedule;
class SystemTable;

// What the dump reads besides the settings; any may be missing.
struct DumpSources {
    const Settings* settings = nullptr;
    std::string osVersion; // the task control's version text
    const Modem* modem = nullptr;
    const SystemTable* systems = nullptr;
    const CfgFileList* cfgFiles = nullptr;
    const Schedule* schedule = nullptr;
    Queue* queue = nullptr;
    const NodelistIndex* nodelist = nullptr;
};

// "****** <title> <version>/<serial> Dump at <local time>" after an empty line.
void writeReportHeader(std::ostream& out, std::time_t now);
// The sections of the dump, after the header. Passwords appear only as <set> or <NULL>.
void writeDiagnosticDump(std::ostream& out, const DumpSources& sources);
// The heap status lines (also the dump's Memory section).
void writeHeapStatus(std::ostream& out);

// Alt-D and the dump run: logs "!Запись отладочной информации" (screen only) and appends the
// dump to Kolok!.Dmp in the working directory; false when the file cannot be written (logged).
bool appendDiagnosticDump(Log& log, const DumpSources& sources,
                          const std::string& path = "Kolok!.Dmp");
// Alt-C: "!Дамп кучи" and the heap report appended to Kolok!.Cor.
bool appendHeapReport(Log& log, const std::string& path = "Kolok!.Cor");

} // namespace kolok
