/*
 * Turns requests for outgoing work into small files of the outbound, where an empty file list
 * stands for a bare call and each added line for one item. All four entry points first ask the
 * outbound for the path and return 0 when it gives none. Creating and appending report errno
 * values inside the file, which become one log line and a result of 1. A request ends by making a
 * poll, so the address gets a list as well as a request file.
 */
#include "mailflow/generate.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

const char* listExtension(int flavour) {
    return flavour == Normal ? "flo" : flavour == Crash ? "clo" : "hlo";
}

// Appends one line; 0 ok, else errno.
int appendLine(const std::string& path, const std::string& line) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return errno;
    // The newline is joined to the line before writing, so both go out in one append and another
    // appender's text cannot fall between them.
    std::string text = line + "\n";
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    // A short write leaves errno unset, so it is reported as ENOSPC.
    return n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : ENOSPC);
}

} // namespace

int generatePoll(const Outbound& ob, const FIDOAddress& a, int flavour) {
    auto list = ob.filePath(a, listExtension(flavour));
    // A list that already has lines also counts as a poll, so it is left alone.
    if (!list || fileExists(*list)) return 0;
    logMessage(ob.log(),
               CP_FMT("Генеpиpую звонок на %s (%s)", a.text().c_str(), FLAVOURNAME(flavour)));
    int rc = createDirectoriesFor(*list);
    if (!rc) {
        // Never truncates: a list that appeared meanwhile is kept as it is.
        if (!UniqueFd(::open(list->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) rc = errno;
    }
    if (rc) {
        logMessage(ob.log(),
                   CP_FMT("Не могу создать `%s' - %s", list->c_str(), errorText(rc).c_str()));
        return 1;
    }
    return 0;
}

int removePoll(const Outbound& ob, const FIDOAddress& a, int flavour) {
    auto list = ob.filePath(a, listExtension(flavour));
    // This first look avoids claiming the flag when the size is not 0.
    if (!list || fileSize(*list) != 0) return 0;
    // Other programs add lines to an address's lists under its busy flag: with the flag held
    // the list is looked at again and deleted only when it is still empty, so that a line
    // written between the first look and the deletion is never lost.
    FIDOAddress flag(a.zone, a.net, a.node, a.point);
    if (ob.claimBusy(flag) == BusyClaim::HeldElsewhere) {
        logMessage(ob.log(), CP_FMT("Звонок на %s (%s) не удален: адpес занят", a.text().c_str(),
                                    FLAVOURNAME(flavour)));
        return 1;
    }
    int rc = 0;
    if (fileSize(*list) == 0) {
        logMessage(ob.log(),
                   CP_FMT("Удаляю звонок на %s (%s)", a.text().c_str(), FLAVOURNAME(flavour)));
        if (::unlink(list->c_str()) != 0) {
            logMessage(ob.log(), CP_FMT("Не могу удалить `%s' - %s", list->c_str(),
                                        errorText(errno).c_str()));
            rc = 1;
        }
    }
    // Reached after a failed deletion and after finding new lines too, so neither outcome leaves
    // the address marked busy.
    ob.releaseBusy(flag);
    return rc;
}

int generateSend(const Outbound& ob, const FIDOAddress& a, const std::string& path, int flavour) {
    auto list = ob.filePath(a, listExtension(flavour));
    if (!list) return 0;
    logMessage(ob.log(), CP_FMT("Генеpиpую пеpедачу %s на %s (%s)", path.c_str(), a.text().c_str(),
                                FLAVOURNAME(flavour)));
    int rc = createDirectoriesFor(*list);
    if (!rc) rc = appendLine(*list, path);
    if (rc) {
        logMessage(ob.log(),
                   CP_FMT("Hевозможно откpыть `%s' - %s", list->c_str(), errorText(rc).c_str()));
        return 1;
    }
    return 0;
}

int generateRequest(const Outbound& ob, const FIDOAddress& a, const std::string& name,
                    int flavour) {
    auto req = ob.filePath(a, "req");
    if (!req) return 0;
    int rc = createDirectoriesFor(*req);
    logMessage(ob.log(), CP_FMT("Генеpиpую запpос %s с %s (%s)", name.c_str(), a.text().c_str(),
                                FLAVOURNAME(flavour)));
    // The append is skipped when the directory could not be made, and rc then still holds that
    // first error for the log.
    if (!rc) rc = appendLine(*req, name);
    if (rc) {
        logMessage(ob.log(),
                   CP_FMT("Hевозможно откpыть `%s' - %s", req->c_str(), errorText(rc).c_str()));
        return 1;
    }
    // Runs only after the name is stored, so a failed append does not cause a call without its
    // request.
    return generatePoll(ob, a, flavour);
}

} // namespace kolok
