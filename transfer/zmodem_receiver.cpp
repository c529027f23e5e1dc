#include "transfer/zmodem_receiver.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/helpers.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "transfer/receive_names.h"

namespace kolok {

namespace {
constexpr int CAN = 0x18;
constexpr long kSpaceReserve = 10240;
} // namespace

long long freeSpaceOf(const std::string& dir) {
    struct statvfs s {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &s) != 0) return -1;
    return static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize);
}

int ZReceiver::Get_Zmodem(const std::string& inbound, std::FILE* list, int variant, bool skipAll) {
    z_.Z_Trace("?Get_Zmodem started");
    skipAll_ = skipAll;
    list_ = list;
    z_.setVariant(variant);
    progress_.open();
    target_ = ReceiveTarget{};
    z_.Z_ComputeTimeout();
    progress_.setSpeed(z_.port().actSpeed());
    z_.Z_Trace("?Get_Zmodem: Timeout=%d", z_.rxTimeout);
    z_.Z_Trace("?Get_Zmodem: zCpsMinimum=%d", zCpsMinimum_);
    hdrType_ = ZRINIT;
    inbound_ = inbound;
    if (!inbound_.empty() && inbound_.back() != '/') inbound_ += '/';
    if (!inbound_.empty()) MAKEPATH(inbound_);
    lastRefused_.clear();
    refusedRepeats_ = 0;
    progress_.batchStart(true);
    std::memset(attn_, 0, sizeof attn_);

    int c = RZ_InitReceiver();
    z_.Z_Trace("?Get_Zmodem: RZ_InitReceiver -> %s", frameName(c));
    int result = 0;
    if (c == ZFILE) {
        if (RZ_ReceiveBatch() != 0) result = -1;
    } else if (c != ZCOMPL) {
        result = -1;
    }
    if (result != 0) {
        Port& port = z_.port();
        z_.purgeOutputWithBreak();
        port.purgeInput();
        z_.Z_SendCancel();
        z_.drainOutput(2000);
        stopSink();
    }
    progress_.close();
    return result;
}

void ZReceiver::failInit(const char* reason, bool frame) {
    z_.Z_Trace(CP_FMT("Проблемы инициализации приема - %s%s", frame ? "Принят "_cp : "", reason));
}

int ZReceiver::RZ_InitReceiver() {
    progress_.state("Прием"_cp, "Ожидаем"_cp);
    z_.Z_Trace("?RZ_InitReceiver started");
    std::uint8_t* buf = z_.buffer.data();
    bool send = true;
    for (int attempts = 12; attempts > 0;) {
        if (send) {
            z_.Z_SetHeaderLong(0);
            z_.txHdr[ZF0] = CANFDX | CANOVIO | CANFC32;
            z_.Z_SendHexHeader(hdrType_, z_.txHdr);
            if (hdrType_ == ZSKIP) hdrType_ = ZRINIT;
        }
        send = true;
        int c = z_.Z_GetHeader(z_.rxHdr);
        switch (c) {
        case ZFILE: {
            fileFlags_ = z_.rxHdr[ZF0];
            hdrType_ = ZRINIT;
            fileCrc32_ = z_.rxFrameKind == ZBIN32;
            int r = z_.RZ_ReadData(buf, kMaxFileInfo);
            if (r == GOTCRCW) return ZFILE;
            if (r == RCDO || r == ZCAN) {
                failInit("ZFILE", true);
                return -1;
            }
            z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            --attempts;
            send = false;
            break;
        }
        case ZSINIT: {
            std::uint8_t attn[kMaxAttention + 8];
            int r = z_.RZ_ReadData(attn, kMaxAttention);
            if (r == GOTCRCW) {
                std::memset(attn_, 0, sizeof attn_);
                int n = z_.rxCount < 33 ? z_.rxCount : 33;
                std::memcpy(attn_, attn, static_cast<std::size_t>(n));
                if (attn_[0] == 0) std::memcpy(attn_, "**", 3);
                z_.Z_SetHeaderLong(1);
                z_.Z_SendHexHeader(ZACK, z_.txHdr);
            } else if (r == RCDO || r == ZCAN) {
                failInit("ZSINIT", true);
                return -1;
            } else {
                z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            }
            --attempts;
            send = false;
            break;
        }
        case ZFIN:
            RZ_AckFinish();
            return ZCOMPL;
        case ZFREECNT:
            z_.Z_SetHeaderLong(0x7FFFFFFF);
            z_.Z_SendHexHeader(ZACK, z_.txHdr);
            send = false;
            break;
        case ZCOMMAND: {
            int r = z_.RZ_ReadData(buf, kMaxFileInfo);
            if (r & GOTOR && r > 0 && r != GOTCAN) {
                z_.Z_Trace("%s", CP_FMT("Параноидальный передатчик! ;-)"));
                std::string cmd(reinterpret_cast<const char*>(buf),
                                strnlen(reinterpret_cast<const char*>(buf),
                                        static_cast<std::size_t>(z_.rxCount)));
                if (cmd.size() > 50) cmd.resize(50);
                z_.Z_Trace(CP_FMT("Команду `%s' игнорирую", printableName(cmd).c_str()));
                for (int i = 0; i < 10; ++i) {
                    z_.Z_SetHeaderLong(0);
                    z_.Z_SendHexHeader(ZCOMPL, z_.txHdr);
                    int h = z_.Z_GetHeader(z_.rxHdr);
                    if (h == ZFIN || h == RCDO) break;
                }
                RZ_AckFinish();
                return ZCOMPL;
            }
            if (r == RCDO || r == ZCAN) {
                failInit("CMD", true);
                return -1;
            }
            z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            --attempts;
            send = false;
            break;
        }
        case ZCOMPL:
            --attempts;
            send = false;
            break;
        case ZCAN:
            failInit("Прием прерван"_cp, false);
            return -1;
        case RCDO:
            z_.port().purgeInput();
            failInit("Пропала несущая"_cp, false);
            return -1;
        default:
            --attempts;
            break;
        }
    }
    failInit("Таймаут приема"_cp, false);
    return -1;
}

void ZReceiver::RZ_AckFinish() {
    z_.Z_SetHeaderLong(0);
    for (int i = 0; i < 3; ++i) {
        z_.Z_SendHexHeader(ZFIN, z_.txHdr);
        int c = z_.Z_GetByte(100);
        if (c == 'O') {
            z_.Z_GetByte(100);
            return;
        }
        if (c == RCDO || c == ZTIMEOUT) return;
    }
}

int ZReceiver::RZ_ReceiveBatch() {
    z_.Z_Trace("?RZ_ReceiveBatch started");
    for (;;) {
        int r = RZ_ReceiveFile();
        if (r == ZEOF) {
            resume_.endReceiveRecover(target_, 0);
        } else if (r == kNextFile) {
            // The part of this file stays for a resume; the next file's information is in the
            // buffer already.
            if (resume_.active()) resume_.endReceiveRecover(target_, -1);
            continue;
        } else if (r == ZSKIP || r == ZFERR) {
            // A file refused or broken off after it was opened keeps its partial part with
            // the resume bookkeeping, exactly as a failed one does.
            if (resume_.active()) resume_.endReceiveRecover(target_, -1);
            // A sender that offers a refused file again and again would hold the line for
            // ever: after a few repeats the batch ends.
            refusedRepeats_ = offered_ == lastRefused_ ? refusedRepeats_ + 1 : 0;
            lastRefused_ = offered_;
            if (refusedRepeats_ >= kMaxRefusedRepeats) {
                z_.Z_Trace(CP_FMT("Проблемы при приеме - %s", "Слишком много повторов"_cp));
                return -1;
            }
        } else {
            stopSink();
            if (resume_.active()) resume_.endReceiveRecover(target_, -1);
            return r;
        }
        int c = RZ_InitReceiver();
        if (c == ZCOMPL) return 0;
        if (c != ZFILE) return -1;
    }
}

int ZReceiver::RZ_GetHeader() {
    z_.Z_Trace("?RZ_GetHeader started");
    std::uint8_t* buf = z_.buffer.data();
    const int count = z_.rxCount;
    buf[count] = 0; // the information is text; never read past what arrived
    fileInfo_.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
    textMode_ = fileFlags_ == ZCNL;
    target_ = ReceiveTarget{};
    const std::size_t nameLength =
        strnlen(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
    std::string sent(reinterpret_cast<const char*>(buf), nameLength);
    offered_ = sent;
    long size = 0;
    unsigned long mtime = 0;
    if (static_cast<int>(nameLength) + 1 < count) {
        const char* info = reinterpret_cast<const char*>(buf) + nameLength + 1;
        std::sscanf(info, "%ld %lo", &size, &mtime);
    }
    if (size < 0) size = 0;
    target_.size = static_cast<std::int32_t>(size);
    target_.time = static_cast<std::int32_t>(mtime);
    z_.Z_Trace("?RZ_GetHeader: len=%lu tim=%lu", static_cast<unsigned long>(target_.size),
               static_cast<unsigned long>(static_cast<std::uint32_t>(target_.time)));
    if (z_.options().DOSTime) {
        target_.time &= ~1;
        z_.Z_Trace("?RZ_GetHeader: MSDOS adjust tim=%lu",
                   static_cast<unsigned long>(static_cast<std::uint32_t>(target_.time)));
    }

    long long avail = freeSpace_(inbound_);
    if (avail < 0) {
        int e = errno;
        z_.Z_Trace(CP_FMT("Ошибка в DosQueryFSInfo - %d", e));
        z_.Z_Trace("%s", std::strerror(e));
        avail = 0;
    }
    if (avail < static_cast<long long>(target_.size) + kSpaceReserve) {
        z_.Z_Trace(CP_FMT("Файл `%s' - нет места на диске, осталось %lu, требуется %lu",
                   printableName(sent).c_str(), static_cast<unsigned long>(avail),
                   static_cast<unsigned long>(target_.size)));
        return ZFERR;
    }

    std::string name = safeReceivedName(sent);
    if (name.empty()) {
        z_.Z_Trace(CP_FMT("Недопустимое имя файла `%s' - не принимаем", printableName(sent).c_str()));
        return ZFERR;
    }
    const std::size_t sep = sent.find_last_of("/\\:");
    if (name != (sep == std::string::npos ? sent : sent.substr(sep + 1)))
        z_.Z_Trace(CP_FMT("Имя файла `%s' заменено на `%s'", printableName(sent).c_str(), name.c_str()));
    target_.path = inbound_ + name;
    target_.finalName = target_.path;
    z_.Z_Trace("?RZ_GetHeader: found `%s'", target_.path.c_str());

    if (skipAll_) {
        z_.Z_Trace("?RZ_GetHeader: needSkipAll is active");
        return ZSKIP;
    }
    int r = resume_.startReceiveRecover(target_);
    z_.Z_Trace("?startReceiveRecover RC=%d", r);
    if (r != 0) return r == 5 ? ZSKIP : -1;

    MAKEFILEPATH(target_.path);
    long length = 0;
    int e = sink_.start(target_.path, target_.continueFile, textMode_, length);
    if (e == ReceiveSink::kNotAFile) {
        z_.Z_Trace(CP_FMT("`%s' не файл", target_.path.c_str()));
        return ZFERR;
    }
    if (e != 0) {
        z_.Z_Trace(CP_FMT("Невозможно открыть файл `%s' - %s", target_.path.c_str(), std::strerror(e)));
        return ZFERR;
    }
    startOffset_ = target_.resuming ? static_cast<std::int32_t>(length) : 0;
    z_.Z_Trace("?RZ_GetHeader OK completed");
    return 0;
}

void ZReceiver::attentionAndPurge() {
    Port& port = z_.port();
    z_.purgeOutputWithBreak();
    z_.Z_PutString(attn_);
    Timer t;
    t.startTimer(2000);
    while (!t.isTimeOut() && port.carrier()) {
        if (!z_.inputWaiting()) {
            // Let what is still on its way arrive, then stop.
            sleepMs(20);
            if (!z_.inputWaiting()) break;
        }
        port.purgeInput();
    }
}

int ZReceiver::RZ_ReceiveFile() {
    z_.Z_Trace("?RZ_ReceiveFile started");
    int r = RZ_GetHeader();
    if (r == ZSKIP) {
        hdrType_ = ZSKIP;
        return ZSKIP;
    }
    if (r == -1 || r == ZFERR) {
        hdrType_ = ZFERR;
        return r;
    }
    int n = kErrorBudget;
    rxOffset_ = startOffset_;
    progress_.fileStart(fileCrc32_ ? 32 : 16, variantName(z_.variant), target_.finalName,
                        target_.size, textMode_);
    progress_.progressStart(rxOffset_);
    if (target_.resuming)
        z_.Z_Trace(CP_FMT("!Принимаем с позиции %lu", static_cast<unsigned long>(rxOffset_)));

    enum class Step { Rpos, Header, Data, Fail, Skip, End };
    Step step = Step::Rpos;
    const char* reason = "";
    int result = -1;
    while (step != Step::End) {
        switch (step) {
        case Step::Rpos:
            z_.Z_SetHeaderLong(rxOffset_);
            z_.Z_SendHexHeader(ZRPOS, z_.txHdr);
            step = Step::Header;
            break;
        case Step::Header: {
            int c = z_.Z_GetHeader(z_.rxHdr);
            switch (c) {
            case ZDATA:
                if (z_.rxPos != rxOffset_) {
                    z_.Z_Trace(CP_FMT("Неверная позиция %ld/%ld", static_cast<long>(rxOffset_),
                               static_cast<long>(z_.rxPos)));
                    attentionAndPurge();
                    step = Step::Rpos;
                } else {
                    step = Step::Data;
                }
                break;
            case ZEOF:
                if (z_.rxPos != rxOffset_) {
                    z_.Z_Trace("%s", CP_FMT("Слишком ранний ZEOF"));
                    break;
                }
                // The file counts as received only once all of it is on the disk: a write
                // that fails at the end answers ZFERR like one that fails earlier.
                if (sink_.stop() != 0) {
                    hdrType_ = ZFERR;
                    return ZFERR;
                }
                if (list_) {
                    std::fprintf(list_, "%s\n", target_.finalName.c_str());
                    std::fflush(list_);
                    ::fsync(fileno(list_));
                }
                result = ZEOF;
                step = Step::End;
                break;
            case ZFILE: {
                // The same file started over goes on from here. Another file means the sender
                // has gone on (it took some header for the end of this one): its data must not
                // continue this file, which ends as broken off (its part kept for a resume),
                // and the new one becomes the batch's next file.
                const int flags = z_.rxHdr[ZF0];
                const bool crc32 = z_.rxFrameKind == ZBIN32;
                const int d = z_.RZ_ReadData(z_.buffer.data(), kMaxFileInfo);
                if (d == RCDO || d == ZCAN) {
                    reason = d == RCDO ? "Пpопала несущая"_cp : "Прием прерван"_cp;
                    step = Step::Fail;
                } else if (d != GOTCRCW) { // which file it is cannot be told: once more
                    if (--n < 0) {
                        reason = "Потеря данных"_cp;
                        step = Step::Fail;
                    } else {
                        progress_.errors(n);
                        z_.Z_SetHeaderLong(0);
                        z_.Z_SendHexHeader(ZNAK, z_.txHdr);
                    }
                } else if (fileInfo_.compare(0, std::string::npos,
                                             reinterpret_cast<const char*>(z_.buffer.data()),
                                             static_cast<std::size_t>(z_.rxCount)) == 0) {
                    step = Step::Rpos;
                } else {
                    z_.Z_Trace("?RZ_ReceiveFile: another file offered");
                    fileFlags_ = flags;
                    fileCrc32_ = crc32;
                    result = kNextFile;
                    step = Step::End;
                }
                break;
            }
            case ZSKIP:
                stopSink();
                return ZSKIP;
            case ZTIMEOUT:
            case ZNAK:
                if (--n < 0) {
                    reason = "Потеря данных"_cp;
                    step = Step::Fail;
                } else {
                    progress_.errors(n);
                    step = Step::Rpos;
                }
                break;
            case ZERROR:
                if (--n < 0) {
                    reason = "Ошибка в заголовке"_cp;
                    step = Step::Fail;
                } else {
                    progress_.errors(n);
                    z_.Z_PutString(attn_);
                    step = Step::Rpos;
                }
                break;
            case RCDO:
                reason = "Пpопала несущая"_cp;
                step = Step::Fail;
                break;
            default:
                z_.Z_Trace("?RZ_ReceiveFile: unexpected %s", frameName(c));
                reason = "Дебри из модема"_cp;
                step = Step::Fail;
                break;
            }
            break;
        }
        case Step::Data: {
            int c = z_.RZ_ReadData(z_.buffer.data(), static_cast<int>(kMaxBlock));
            switch (c) {
            case GOTCRCW:
            case GOTCRCQ:
            case GOTCRCG:
            case GOTCRCE: {
                n = kErrorBudget;
                int s = RZ_SaveData();
                if (s == -1) {
                    // The sender must not take the file as delivered: answer ZFERR.
                    stopSink();
                    hdrType_ = ZFERR;
                    return ZFERR;
                }
                if (s == 5) {
                    step = Step::Skip;
                    break;
                }
                if (s == -5) {
                    result = -1;
                    step = Step::End;
                    break;
                }
                if (c == GOTCRCW || c == GOTCRCQ) {
                    z_.Z_SetHeaderLong(rxOffset_);
                    z_.Z_SendHexHeader(ZACK, z_.txHdr);
                }
                if (c == GOTCRCW || c == GOTCRCE) step = Step::Header;
                break;
            }
            case ZTIMEOUT:
                if (--n < 0) {
                    reason = "Таймаут приема"_cp;
                    step = Step::Fail;
                } else {
                    progress_.errors(n);
                    step = Step::Rpos;
                }
                break;
            case ZERROR:
                if (--n < 0) {
                    reason = "Слишком много ошибок"_cp;
                    step = Step::Fail;
                } else {
                    progress_.errors(n);
                    z_.Z_PutString(attn_);
                    step = Step::Rpos;
                }
                break;
            case ZCAN:
                reason = "Прием прерван"_cp;
                step = Step::Fail;
                break;
            case RCDO:
                reason = "Пропала несущая"_cp;
                step = Step::Fail;
                break;
            default:
                if (--n < 0) {
                    reason = "Потеря данных"_cp;
                    step = Step::Fail;
                } else {
                    progress_.errors(n);
                    step = Step::Rpos;
                }
                break;
            }
            break;
        }
        case Step::Fail:
            z_.port().purgeInput();
            z_.Z_Trace(CP_FMT("Проблемы при приеме - %s", reason));
            result = -1;
            step = Step::End;
            break;
        case Step::Skip:
            z_.Z_Trace("%s", CP_FMT("Отказ от пpиема по Alt-S"));
            attentionAndPurge();
            z_.Z_SetHeaderLong(0);
            z_.Z_SendHexHeader(ZSKIP, z_.txHdr);
            result = ZEOF;
            step = Step::End;
            break;
        case Step::End:
            break;
        }
    }
    stats_.filesReceived += 1;
    stats_.bytesReceived += static_cast<unsigned long>(rxOffset_ - startOffset_);
    progress_.totals(rxOffset_ - startOffset_, startOffset_);
    stopSink();
    return result;
}

int ZReceiver::RZ_SaveData() {
    Port& port = z_.port();
    int k = z_.Z_KeyCheck(2);
    if (k == 27) {
        Timer t;
        t.startTimer(2000);
        while (!t.isTimeOut() && z_.inputWaiting() && port.carrier()) {
            z_.Z_SendCancel();
            port.purgeInput();
        }
        z_.Z_Trace("%s", CP_FMT("Прервано по Esc"));
        return -5;
    }
    if (k == 's') return 5;
    progress_.block(z_.rxCount);
    progress_.position(rxOffset_);
    long cps = progress_.currentCps(rxOffset_);
    const ZmodemOptions& opt = z_.options();
    if (!opt.terminalMode) {
        if (zCpsMinimum_ && cps && cps < zCpsMinimum_ &&
            progress_.elapsed() > static_cast<long>(opt.ZCheckCpsAfter)) {
            z_.Z_Trace("%s", CP_FMT("Hизкий СВС - пpием прерван"));
            return -5;
        }
        if (z_.session().sessionTimeOver()) return -5;
    }
    int count = z_.rxCount;
    if (count > 0 && sink_.handOff(z_.buffer.data(), count) != 0) return -1;
    rxOffset_ += count;
    return 0;
}

} // namespace kolok
