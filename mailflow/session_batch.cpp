/*
 * Sends what waits in the outbound for the remote's addresses through the transfer object, and
 * afterwards removes what the session should not leave behind. sendBatch stores the password,
 * flags and variant that the later steps read, then walks the addresses; perAddress runs the steps
 * for one of them, each returning 0 to go on or -1 to stop the batch. Packets, list entries, boxes
 * and the request file all pass through sendOne, whose counter also tells whether an address had
 * anything. The session time, violation and sysop name must be set before sendBatch, and
 * sessionCleanup belongs after it, since it deletes the answers that the steps send.
 */
#include "mailflow/session_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/helpers.h"
#include "mailflow/outbound_files.h"
#include "mailflow/session_flags.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

using F = SessionFlags;

std::string baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name the remote sees for a file of ours: its own name, capitalized.
std::string sentName(const std::string& path) {
    std::string name = baseOf(path);
    capitalize(name);
    return name;
}

// An existing path as written, else the same name in another case.
std::string existingPath(const std::string& name) {
    // The exact spelling wins over the look-up without regard to case; callers take an empty
    // result as "no such file".
    if (fileExists(name)) return name;
    std::string c = name;
    capitalize(c);
    return resolvePathNoCase(c);
}

// Characters beyond the limit are read but dropped, so an overlong line comes out cut and is not
// split into two entries. An empty line still gives true; false means that nothing at all was
// left, so a last line without a line end is not lost.
bool readLine(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < SessionBatch::kListLineLimit) line += static_cast<char>(c);
    }
    return any;
}

} // namespace

SessionBatch::SessionBatch(Log& log, Outbound& outbound, BatchTransfer& transfer,
                           const ReplyWriter& reply, BatchRequests& requests, BatchOptions options)
    : log_(log), outbound_(outbound), transfer_(transfer), reply_(reply), requests_(requests),
      options_(std::move(options)) {}

bool SessionBatch::sessionTimeOver() {
    // A limit of 0 means none. The limit counts as reached in its last second: with a start of
    // 1000 and a limit of 600, 1599 is still in time and 1600 is over.
    if (limit_ == 0 || start_ + limit_ > now()) return false;
    logMessage(log_,
               CP_FMT("Вpемя сессии истекло (%lu мин.)", static_cast<unsigned long>(limit_ / 60)));
    return true;
}

// Writes the address title at most once, when the first item for that address comes up, so an
// address with nothing to send gets no title in the log.
void SessionBatch::pendingTitle() {
    if (!title_) return;
    logMessage(log_, "%s", title_->c_str());
    title_.reset();
}

FileSendResult SessionBatch::sendOne(const std::string& path, const std::string& sendAs) {
    const FileSendResult rc = transfer_.send(path, sendAs, sequence_, variant_);
    // The number rises whatever the result was, so skipped and failed files count as well;
    // sendBatch relies on this to choose its end marker.
    ++sequence_;
    return rc;
}

std::string SessionBatch::packetName() {
    // Named by the present second; two packets within one second of the same session would
    // carry the same name, and the second could be taken for the first at the other end.
    std::time_t t = now();
    // Three packets within second 0x65000000 get the names 65000000, 65000001 and 65000002. The
    // last value is not reset by sendBatch, so names stay distinct over several batches of this
    // object.
    if (t <= lastPacketName_) t = lastPacketName_ + 1;
    lastPacketName_ = t;
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(t) & 0xFFFFFFFFul);
    std::string s = name;
    capitalize(s);
    return s;
}

// A missing packet gives 0, so that the caller goes on to its next step; -1 means that the time is
// over or the transfer failed.
int SessionBatch::sendPackets(const FIDOAddress& a, char letter) {
    if (sessionTimeOver()) return -1;
    std::string ext = letter == 'O' ? "out" : std::string(1, letter) + "ut";
    auto path = outbound_.filePath(a, ext);
    if (!path || !fileExists(*path)) return 0;
    std::string as = packetName();
    pendingTitle();
    if (letter == 'Q') logText(log_, "Пеpедача онлайнового подтвеpждения"_cp);
    if (letter == 'R') logText(log_, "Пеpедача подтвеpждения на запpошенные файлы"_cp);
    const FileSendResult rc = sendOne(*path, as);
    // A packet skipped by the receiver is finished too and is deleted like a sent one. NotNow
    // leaves it in the outbound without stopping the batch.
    if (rc == FileSendResult::Sent || rc == FileSendResult::Skipped) {
        if (::unlink(path->c_str()) != 0)
            logMessage(log_, CP_FMT("Невозможно удалить почтовый пакет `%s' - %s", path->c_str(),
                                    errorText(errno).c_str()));
        return 0;
    }
    return rc == FileSendResult::NotNow ? 0 : -1;
}

// Reads the list while writing the lines still owed to a second file, "xlo", which then takes the
// list's place. A list that cannot be opened, or whose "xlo" cannot be created, stays untouched
// and gives 0. Even when the result is -1 the rewrite is completed, so that entries already sent
// are not offered again.
int SessionBatch::sendFileList(const FIDOAddress& a, char letter) {
    auto listPath = outbound_.filePath(a, std::string(1, letter) + "lo");
    if (!listPath || !fileExists(*listPath)) return 0;
    const std::string& L = *listPath;
    UniqueFile inFile(std::fopen(L.c_str(), "r"));
    std::FILE* in = inFile.get();
    if (!in) {
        logMessage(log_,
                   CP_FMT("Hевозможно откpыть `%s' - %s", L.c_str(), errorText(errno).c_str()));
        return 0;
    }
    const std::string X = *outbound_.filePath(a, "xlo");
    UniqueFile outFile(fopenForWriting(X, true, "w"));
    std::FILE* out = outFile.get();
    if (!out) {
        logMessage(log_,
                   CP_FMT("Hевозможно создать `%s' - %s", X.c_str(), errorText(errno).c_str()));
        return 0;
    }
    // Lines already sent ('~') are kept as they are, but a list holding nothing else is done.
    bool pending = false;
    // Copies a line to the new list. With two '~' lines and one file that was sent, only the '~'
    // lines are written, pending stays false and the list is deleted at the end.
    auto keep = [&](const std::string& line, bool sentAlready = false) {
        std::fprintf(out, "%s\n", line.c_str());
        if (!sentAlready) pending = true;
    };

    int result = 0;
    bool firstFile = true;
    std::string raw;
    while (result != -1) {
        // The time is checked before a line is taken from the list, so the line that would have
        // come next is still unread and gets copied by the loop further down.
        if (sessionTimeOver()) {
            result = -1;
            break;
        }
        if (!readLine(in, raw)) break;
        const ListLine entry = parseListLine(raw);
        if (entry.prefix == '~') {
            keep(raw, true);
            continue;
        }
        // A line that reaches "continue" without keep() is gone from the new list; this holds for
        // these entries as well as for missing and empty files below.
        if (entry.name.empty() || entry.prefix == '$') continue;
        const char prefix = entry.prefix;
        std::string name = existingPath(entry.name);
        if (name.empty()) continue;
        // Rebuilt with the path as found on disk, so a kept entry carries its prefix and the
        // spelling that worked.
        std::string line = prefix ? std::string(1, prefix) + name : name;
        FILETYPE type = FileOther;
        const char* noun = MSGOFFILETYPE(name, &type);

        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            logMessage(
                log_, CP_FMT("Hевозможно найти `%s' - %s", name.c_str(), errorText(errno).c_str()));
            continue;
        }
        if (st.st_size == 0) {
            logMessage(log_, CP_FMT("Пустой `%s' не пеpедаем, хотя это и %s", name.c_str(), noun));
            continue;
        }
        // ZMH can begin while an answer is being sent. The remote's sysop is told by a reply, the
        // present entry is kept, and the break leaves the rest to the copying loop. The flag makes
        // perAddress look for 'R' packets again when this happens in the 'R' list.
        if ((letter == 'R' || letter == 'Q') && inZmh()) {
            const bool r = letter == 'R';
            logText(log_, r ? "Начался ZMH - остаток запрошенных файлов не передается"_cp
                            : "Начался ZMH - остаток онлайнового ответа не передается"_cp);
            reply_.writeReply(ReplyKind::Freq, nullptr, password_ ? password_->c_str() : nullptr,
                              remoteSysop_, mainAddress_,
                              r ? "Sorry, on my system was ZMH encountred. Rest of FREQed files is "
                                  "ignored.\r\n\r\n"
                                : "Sorry, on my system was ZMH encountred. Rest of online answer "
                                  "is ignored.\r\n\r\n");
            replyWritten_ = true;
            keep(line);
            break;
        }
        pendingTitle();
        if (firstFile && letter == 'Q') logText(log_, "Пеpедача онлайнового ответа"_cp);
        if (firstFile && letter == 'R') logText(log_, "Пеpедача запpошенных файлов"_cp);
        firstFile = false;
        // Under HXT only files of type FileMail go out. Others stay in the list, and the loop
        // continues because a later line may name mail.
        if (type != FileMail && (remoteFlags_ & F::HXT)) {
            logMessage(log_, CP_FMT("Обнаружен HXT. Передача `%s' не производится - %s",
                                    name.c_str(), noun));
            keep(line);
            continue;
        }
        if (type != FileMail && inZmh()) {
            logMessage(log_,
                       CP_FMT("В ZMH передача `%s' не производится - %s", name.c_str(), noun));
            keep(line);
            continue;
        }
        const std::uint64_t began = monotonicMs();
        const FileSendResult rc = sendOne(name, sentName(name));
        // Files of a request answer are charged to the remote's limits, except those the receiver
        // skipped. Time is cut to whole seconds: 2900 ms count as 2.
        if (letter == 'R' && rc != FileSendResult::Skipped) {
            const std::int64_t seconds = static_cast<std::int64_t>((monotonicMs() - began) / 1000);
            if (requests_.accountSent(password_, name, st.st_size, seconds)) {
                replyWritten_ = true;
                break;
            }
        }
        // A finished entry is not kept, so it leaves the list; '#' then empties its file, '^'
        // deletes it, and with other prefixes the file stays as it is.
        if (rc == FileSendResult::Sent || rc == FileSendResult::Skipped) {
            if (prefix == '#') {
                if (::truncate(name.c_str(), 0) != 0)
                    logMessage(log_, CP_FMT("Невозможно усечь файл `%s' - %s", name.c_str(),
                                            errorText(errno).c_str()));
            } else if (prefix == '^') {
                if (::unlink(name.c_str()) != 0)
                    logMessage(log_, CP_FMT("Невозможно удалить файл `%s' - %s", name.c_str(),
                                            errorText(errno).c_str()));
            }
        } else if (rc == FileSendResult::NotNow) {
            keep(line);
        } else {
            // A failure keeps the entry for another session and ends the loop through result.
            keep(line);
            result = -1;
        }
    }
    // The lines not reached stay in the list (an empty line ends nothing: later lines would be
    // lost).
    while (readLine(in, raw)) {
        const ListLine entry = parseListLine(raw);
        if (entry.prefix == '~')
            keep(raw, true);
        else if (!entry.text.empty())
            keep(entry.text);
    }
    inFile.reset();
    // The new list has to be on disk before the rename below, or a crash could leave the old name
    // pointing to incomplete contents.
    std::fflush(out);
    ::fsync(::fileno(out));
    const long length = std::ftell(out);
    outFile.reset();
    if (length <= 0 || !pending) {
        if (::unlink(L.c_str()) != 0)
            logMessage(log_,
                       CP_FMT("Hевозможно удалить `%s' - %s", L.c_str(), errorText(errno).c_str()));
        ::unlink(X.c_str());
    } else if (::rename(X.c_str(), L.c_str()) != 0) {
        // The rewrite replaces the list in one step, so that the list is never missing.
        logMessage(log_, CP_FMT("Hевозможно пеpеименовать `%s' в `%s' - %s", X.c_str(), L.c_str(),
                                errorText(errno).c_str()));
    }
    return result;
}

// Sends the files directly inside the directory, without going into subdirectories. Files sent or
// skipped are deleted; those held back by HXT, ZMH or NotNow stay for another session.
int SessionBatch::sendDirectory(const std::string& directory, bool tbox) {
    std::string dir = directory;
    // "/box//" becomes "/box", while the size test keeps "/" from shrinking to an empty path.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    int result = 0;
    for (const DirEntry& e : listDirectory(dir, true)) {
        if (e.isDir) continue;
        if (sessionTimeOver()) {
            result = -1;
            break;
        }
        const std::string path = dir + "/" + e.name;
        // An empty file is neither sent nor deleted, and its presence makes the rmdir below fail,
        // so the box stays.
        if (e.size == 0) continue;
        pendingTitle();
        FILETYPE type = FileOther;
        const char* noun = MSGOFFILETYPE(path, &type);
        if (type != FileMail && (remoteFlags_ & F::HXT)) {
            logMessage(log_, CP_FMT("Обнаружен HXT. Передача `%s' не производится - %s",
                                    path.c_str(), noun));
            continue;
        }
        if (type != FileMail && inZmh()) {
            logMessage(log_,
                       CP_FMT("В ZMH передача `%s' не производится - %s", path.c_str(), noun));
            continue;
        }
        const FileSendResult rc = sendOne(path, sentName(path));
        if (rc == FileSendResult::Sent || rc == FileSendResult::Skipped) {
            if (::unlink(path.c_str()) != 0)
                logMessage(log_, CP_FMT("Невозможно удалить файл `%s' - %s", path.c_str(),
                                        errorText(errno).c_str()));
        } else if (rc != FileSendResult::NotNow) {
            result = -1;
            break;
        }
    }
    if (tbox && result == 0) ::rmdir(dir.c_str()); // only an emptied box goes
    return result;
}

int SessionBatch::sendBox(const FIDOAddress& a, char suffix) {
    auto dir = outbound_.tboxDirectory(a, suffix);
    if (!dir || directoryState(*dir) != 0) return 0;
    return sendDirectory(*dir, true);
}

// Passes false for tbox, so this directory remains even when emptied, unlike one sent by sendBox.
int SessionBatch::sendNodeBox(const std::optional<std::string>& box) {
    if (!box || directoryState(*box) != 0) return 0;
    return sendDirectory(*box, false);
}

// The request file is not deleted here: sessionCleanup does that once the session has completed,
// so a broken session leaves the request in place for the next one.
int SessionBatch::sendRequestFile(const FIDOAddress& a) {
    auto req = outbound_.filePath(a, "req");
    if (!req || !fileExists(*req)) return 0;
    if (remoteFlags_ & F::NRQ) {
        logText(log_, "Система не поддеpживает файловые запpосы"_cp);
        return 0;
    }
    if (remoteFlags_ & F::HRQ) {
        logText(log_, "В данное вpемя не pазpешены файловые запpосы"_cp);
        return 0;
    }
    if (inZmh()) {
        logText(log_, "В ZMH файловые запpосы не посылаем"_cp);
        return 0;
    }
    pendingTitle();
    return sendOne(*req, sentName(*req)) == FileSendResult::Failed ? -1 : 0;
}

// The steps are joined by "||", so the first one that gives -1 keeps the later ones from running.
int SessionBatch::perAddress(const QueueEntry& e, bool incoming) {
    if (violation_) return sendPackets(e, 'R');
    // Each step that finds nothing goes on; -1 ends the address and the batch.
    for (char letter : {'I', 'C'}) {
        if (sendPackets(e, letter) < 0 || sendFileList(e, letter) < 0 || sendBox(e, letter) < 0)
            return -1;
    }
    if (sendNodeBox(e.crashBox) < 0) return -1;
    if (sendPackets(e, 'D') < 0 || sendFileList(e, 'D') < 0 || sendBox(e, 'D') < 0) return -1;
    if (sendPackets(e, 'O') < 0 || sendPackets(e, 'N') < 0 || sendFileList(e, 'F') < 0 ||
        sendFileList(e, 'N') < 0 || sendBox(e, 0) < 0 || sendBox(e, 'N') < 0 || sendBox(e, 'F') < 0)
        return -1;
    if (sendNodeBox(e.normalBox) < 0) return -1;
    if (sendRequestFile(e) < 0) return -1;
    // Hold mail waits for the remote to call us, unless HoldOnCall lets it go on our own calls
    // too.
    if (incoming || options_.HoldOnCall) {
        if (sendPackets(e, 'H') < 0 || sendFileList(e, 'H') < 0 || sendBox(e, 'H') < 0 ||
            sendNodeBox(e.holdBox) < 0)
            return -1;
    }
    if (sendPackets(e, 'Q') < 0 || sendFileList(e, 'Q') < 0) return -1;
    // The request processor may still be writing its answer on another thread while the mail above
    // goes out; the 'R' steps must not start before it has finished.
    requests_.waitProcessor();
    replyWritten_ = false;
    if (sendPackets(e, 'R') < 0 || sendFileList(e, 'R') < 0) return -1;
    // A reply written while the 'R' list was going out came after the first 'R' packet step, so
    // that step is repeated to send it in this batch.
    if (replyWritten_ && sendPackets(e, 'R') < 0) return -1;
    return 0;
}

BatchResult SessionBatch::sendBatch(bool incoming, const std::optional<std::string>& password,
                                    std::uint32_t remoteFlags, int variant,
                                    BatchAddresses& addresses) {
    transfer_.open();
    password_ = password;
    remoteFlags_ = remoteFlags;
    variant_ = variant;
    sequence_ = 0;
    title_.reset();
    if (!addresses.empty()) mainAddress_ = addresses.front();
    int result = 0;
    if (remoteFlags & F::NPU) {
        logMessage(log_, CP_FMT("Обнаружен %s, передача не производится", "NPU"));
    } else if (remoteFlags & F::HAT) {
        logMessage(log_, CP_FMT("Обнаружен %s, передача не производится", "HAT"));
    } else {
        for (std::size_t i = 0; i < addresses.size() && result != -1; ++i) {
            // With PUP only the first address, the main one, gets its mail.
            if (i > 0 && (remoteFlags & F::PUP)) {
                logText(log_, "Обнаружен PUP, для AKA почта не передается"_cp);
                break;
            }
            const QueueEntry& e = addresses[i];
            if (addresses.size() >= 2) title_ = "Пеpедача для "_cp + e.text();
            const int before = sequence_;
            result = perAddress(e, incoming);
            title_.reset();
            if (sequence_ == before)
                logMessage(log_, CP_FMT("Ничего нет для %s", e.text().c_str()));
            if (violation_) break;
        }
    }
    if (result != -1) {
        // The end of the batch is announced with an empty path, also when NPU or HAT stopped all
        // sending; the counter is then 0, which gives -2. After a failure no end marker is sent.
        if (transfer_.send("", "", sequence_ ? -1 : -2, variant_) == FileSendResult::Failed)
            result = -1;
    }
    transfer_.close();
    return result == -1 ? BatchResult::Failed : BatchResult::Done;
}

// Treats the files of an online answer as if they had been sent, whether they were or not: '#'
// entries are emptied and '^' entries deleted. The list itself goes last, since it names the files
// to treat.
void SessionBatch::discardOnlineAnswer(const std::string& list) {
    if (const UniqueFile in{std::fopen(list.c_str(), "r")}) {
        std::string raw;
        while (readLine(in.get(), raw)) {
            const ListLine line = parseListLine(raw);
            if (line.prefix != '#' && line.prefix != '^') continue;
            std::string name = existingPath(line.name);
            if (name.empty() || fileSize(name) <= 0) continue;
            if (line.prefix == '#') {
                if (::truncate(name.c_str(), 0) != 0)
                    logMessage(log_, CP_FMT("Невозможно усечь файл `%s' - %s", name.c_str(),
                                            errorText(errno).c_str()));
            } else if (::unlink(name.c_str()) != 0) {
                logMessage(log_, CP_FMT("Невозможно удалить файл `%s' - %s", name.c_str(),
                                        errorText(errno).c_str()));
            }
        }
    } else {
        logMessage(log_,
                   CP_FMT("Hевозможно откpыть `%s' - %s", list.c_str(), errorText(errno).c_str()));
    }
    if (::unlink(list.c_str()) != 0)
        logMessage(log_, CP_FMT("Невозможно удалить онлайновый ответ `%s' - %s", list.c_str(),
                                errorText(errno).c_str()));
}

// Runs through all addresses after a failed session too; completed decides only about the request
// file.
void SessionBatch::sessionCleanup(bool completed, BatchAddresses& addresses) {
    for (QueueEntry& e : addresses) {
        if (!outbound_.baseName(e)) continue;
        auto qlo = outbound_.filePath(e, "qlo");
        // The online answer's list needs its entries worked off first, whereas the files in the
        // loop below are simply deleted, along with any entries kept in "rlo".
        if (fileExists(*qlo)) discardOnlineAnswer(*qlo);
        for (const char* ext : {"qut", "rut", "rlo"}) {
            auto p = outbound_.filePath(e, ext);
            if (fileExists(*p) && ::unlink(p->c_str()) != 0)
                logMessage(log_, CP_FMT("Невозможно удалить `%s' - %s", p->c_str(),
                                        errorText(errno).c_str()));
        }
        auto req = outbound_.filePath(e, "req");
        if (completed && fileExists(*req)) {
            logMessage(log_, CP_FMT("Удаляю запpос `%s'", req->c_str()));
            if (::unlink(req->c_str()) != 0)
                logMessage(log_, CP_FMT("Невозможно его удалить - %s", errorText(errno).c_str()));
        }
        // The busy mark goes last, when this address's files are no longer being touched.
        if (e.busyHeld) outbound_.releaseBusy(e);
    }
}

} // namespace kolok
