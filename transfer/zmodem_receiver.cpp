#include "transfer/zmodem_receiver.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/helpers.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/cp866.h"
#include "transfer/receive_names.h"

namespace kolok {

namespace {

constexpr long kSpaceReserve = 10240;

// What the receiver does with a reply (the rows of the tables below).
enum class RAct : std::uint8_t {
    Fail,           // the state ends: the row's reason
    Retry,          // one error of the state's budget, then the position asked for again
    RetryAttention, // the same, the sender's attention string first
    Nak,            // one error of the budget (at the start: one attempt), answered ZNAK
    Take,           // a whole subpacket
    // at the start
    Lost,
    Offer,
    Attention,
    Finish,
    FreeSpace,
    Command,
    Quiet,
    Crossed,
    Again,
    // in a file
    Position,
    End,
    Skip,
    Unexpected,
    Save,
    Stop, // the transfer's limits (minimum speed, session time) ended it
};
using Row = ZReply<RAct>;

// What every state does with a cancel and a lost carrier unless it says otherwise.
constexpr Row kCommonRows[] = {
    {ZCAN, RAct::Fail, "Прием прерван"_cp},
    {RCDO, RAct::Fail, "Пропала несущая"_cp},
};
constexpr ZReplies<RAct> kCommon{kCommonRows, {0, RAct::Fail}};

// The start: the header after our ZRINIT. ZCOMPL costs an attempt without a new ZRINIT, the
// rest one with it; the first ZRQINIT costs nothing and is not answered (it crossed our ZRINIT).
constexpr Row kStartRows[] = {
    {ZRQINIT, RAct::Crossed},    {ZFILE, RAct::Offer},
    {ZSINIT, RAct::Attention},   {ZFIN, RAct::Finish},
    {ZFREECNT, RAct::FreeSpace}, {ZCOMMAND, RAct::Command},
    {ZCOMPL, RAct::Quiet},       {RCDO, RAct::Lost, "Пропала несущая"_cp},
};
constexpr ZReplies<RAct> kStart{kStartRows, {0, RAct::Again}, &kCommon};

// The subpacket of a ZFILE or ZSINIT header (at the start and in a file).
constexpr Row kOfferDataRows[] = {
    {GOTCRCW, RAct::Take},
    {RCDO, RAct::Fail, "Пpопала несущая"_cp},
};
constexpr ZReplies<RAct> kOfferData{kOfferDataRows, {0, RAct::Nak, "Потеря данных"_cp}, &kCommon};

// The subpacket of a ZCOMMAND: any end of a subpacket will do.
constexpr Row kCommandDataRows[] = {
    {GOTCRCE, RAct::Take}, {GOTCRCG, RAct::Take}, {GOTCRCQ, RAct::Take}, {GOTCRCW, RAct::Take}};
constexpr ZReplies<RAct> kCommandData{kCommandDataRows, {0, RAct::Nak}, &kCommon};

// After the ZCOMPL answering an ignored command: the sender's ZFIN, or the line gone.
constexpr Row kCommandEndRows[] = {{ZFIN, RAct::End}, {RCDO, RAct::End}};
constexpr ZReplies<RAct> kCommandEnd{kCommandEndRows, {0, RAct::Again}};

// A file: the header after our ZRPOS, ZACK or a subpacket ended by ZCRCE or ZCRCW.
constexpr Row kFileHeaderRows[] = {
    {ZDATA, RAct::Position},
    {ZEOF, RAct::End},
    {ZFILE, RAct::Offer},
    {ZSKIP, RAct::Skip},
    {ZTIMEOUT, RAct::Retry, "Потеря данных"_cp},
    {ZNAK, RAct::Retry, "Потеря данных"_cp},
    {ZERROR, RAct::RetryAttention, "Ошибка в заголовке"_cp},
    {RCDO, RAct::Fail, "Пpопала несущая"_cp},
    {ZCAN, RAct::Unexpected, "Дебри из модема"_cp},
};
constexpr ZReplies<RAct> kFileHeader{kFileHeaderRows, {0, RAct::Unexpected, "Дебри из модема"_cp}};

// A file: a data subpacket after ZDATA.
constexpr Row kFileDataRows[] = {
    {GOTCRCW, RAct::Save},
    {GOTCRCQ, RAct::Save},
    {GOTCRCG, RAct::Save},
    {GOTCRCE, RAct::Save},
    {ZTIMEOUT, RAct::Retry, "Таймаут приема"_cp},
    {ZERROR, RAct::RetryAttention, "Слишком много ошибок"_cp},
    {ZSTOP, RAct::Stop},
};
constexpr ZReplies<RAct> kFileData{kFileDataRows, {0, RAct::Retry, "Потеря данных"_cp}, &kCommon};

} // namespace

long long freeSpaceOf(const std::string& dir) {
    struct statvfs s {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &s) != 0) return -1;
    return static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize);
}

int ZReceiver::Get_Zmodem(const std::string& inbound, std::FILE* list, int variant, bool skipAll) {
    z_.Z_Trace("?Get_Zmodem started");
    z_.clearStall();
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
    // A sender starts with a ZRQINIT whether or not our ZRINIT has reached it; answering that
    // one puts two ZRINITs on the line back to back, and a sender that reads them in one piece
    // may still hold the second when it later looks for a header in a hurry (ifcico takes it
    // for the end of the file it is sending). Only a ZRQINIT that follows is answered.
    bool crossed = false;
    for (int attempts = 12; attempts > 0;) {
        if (send) {
            z_.Z_SetHeaderLong(0);
            z_.txHdr[ZF0] = CANFDX | CANOVIO | CANFC32;
            z_.Z_SendHexHeader(hdrType_, z_.txHdr);
            if (hdrType_ == ZSKIP) hdrType_ = ZRINIT;
        }
        send = true;
        // The subpacket of an offer header: whole, the line broken (the start fails with the
        // offer's name) or anything else (answered ZNAK, one attempt, no new ZRINIT).
        auto subpacket = [&](RAct got, const char* offer) {
            if (got == RAct::Fail) {
                failInit(offer, true);
                return false;
            }
            if (got == RAct::Nak) {
                z_.Z_SendHexHeader(ZNAK, z_.txHdr);
                --attempts;
                send = false;
            }
            return true;
        };
        const ZAwaited<RAct> got = z_.Z_AwaitReply(kStart);
        switch (got.action()) {
        case RAct::Offer: {
            fileFlags_ = z_.rxHdr[ZF0];
            hdrType_ = ZRINIT;
            fileCrc32_ = z_.rxFrameKind == ZBIN32;
            const RAct d = kOfferData.of(z_.RZ_ReadData(buf, kMaxFileInfo)).action;
            if (d == RAct::Take) return ZFILE;
            if (!subpacket(d, "ZFILE")) return -1;
            break;
        }
        case RAct::Attention: {
            std::uint8_t attn[kMaxAttention + 8];
            const RAct d = kOfferData.of(z_.RZ_ReadData(attn, kMaxAttention)).action;
            if (d == RAct::Take) {
                std::memset(attn_, 0, sizeof attn_);
                int n = z_.rxCount < 33 ? z_.rxCount : 33;
                std::memcpy(attn_, attn, static_cast<std::size_t>(n));
                if (attn_[0] == 0) std::memcpy(attn_, "**", 3);
                z_.Z_SetHeaderLong(1);
                z_.Z_SendHexHeader(ZACK, z_.txHdr);
                --attempts;
                send = false;
            } else if (!subpacket(d, "ZSINIT")) {
                return -1;
            }
            break;
        }
        case RAct::Finish:
            RZ_AckFinish();
            return ZCOMPL;
        case RAct::FreeSpace:
            z_.Z_SetHeaderLong(0x7FFFFFFF);
            z_.Z_SendHexHeader(ZACK, z_.txHdr);
            send = false;
            break;
        case RAct::Command: {
            const RAct d = kCommandData.of(z_.RZ_ReadData(buf, kMaxFileInfo)).action;
            if (d != RAct::Take) {
                if (!subpacket(d, "CMD")) return -1;
                break;
            }
            z_.Z_Trace("%s", "Параноидальный передатчик! ;-)"_cp);
            std::string cmd(
                reinterpret_cast<const char*>(buf),
                strnlen(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(z_.rxCount)));
            if (cmd.size() > 50) cmd.resize(50);
            z_.Z_Trace(CP_FMT("Команду `%s' игнорирую", printableName(cmd).c_str()));
            for (int i = 0; i < 10; ++i) {
                z_.Z_SetHeaderLong(0);
                z_.Z_SendHexHeader(ZCOMPL, z_.txHdr);
                if (z_.Z_AwaitReply(kCommandEnd).action() == RAct::End) break;
            }
            RZ_AckFinish();
            return ZCOMPL;
        }
        case RAct::Quiet:
            --attempts;
            send = false;
            break;
        case RAct::Crossed:
            if (crossed) {
                --attempts;
            } else {
                crossed = true;
                send = false;
            }
            break;
        case RAct::Lost:
            z_.port().purgeInput();
            failInit(got.row.text, false);
            return -1;
        case RAct::Fail:
            failInit(got.row.text, false);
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
            // Listed once it has its final name: a duplicate is renamed at the end.
            resume_.endReceiveRecover(target_, 0);
            if (list_ && listWhole_) {
                std::fprintf(list_, "%s\n", target_.finalName.c_str());
                std::fflush(list_);
                ::fsync(fileno(list_));
            }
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

ZReceiver::OpenResult ZReceiver::RZ_GetHeader() {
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
    long long size = 0;
    unsigned long mtime = 0;
    long long batchLeft = 0; // bytes of this file and the rest of the batch, when announced
    if (static_cast<int>(nameLength) + 1 < count) {
        // Sizes are 64-bit: one past 2^31 is still a size the free space must hold.
        const char* info = reinterpret_cast<const char*>(buf) + nameLength + 1;
        errno = 0;
        char* end = nullptr;
        size = std::strtoll(info, &end, 10);
        if (errno == ERANGE) size = LLONG_MAX;
        unsigned mode = 0;
        int serial = 0, filesLeft = 0;
        if (end && end != info)
            std::sscanf(end, "%lo %o %d %d %lld", &mtime, &mode, &serial, &filesLeft, &batchLeft);
    }
    if (size < 0) size = 0;
    sizeAnnounced_ = static_cast<int>(nameLength) + 1 < count;
    target_.size = size;
    target_.time = static_cast<std::int32_t>(mtime);
    z_.Z_Trace("?RZ_GetHeader: len=%lld tim=%lu", static_cast<long long>(target_.size),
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
    if (target_.size > LLONG_MAX - kSpaceReserve || avail < target_.size + kSpaceReserve) {
        z_.Z_Trace(CP_FMT("Файл `%s' - нет места на диске, осталось %lld, требуется %lld",
                          printableName(sent).c_str(), avail,
                          static_cast<long long>(target_.size)));
        return OpenResult::Refuse;
    }
    // Data past the size is taken up to a margin, but never into the space the rest of the
    // announced batch needs.
    dataLimit_ = target_.size + growthMargin(target_.size);
    if (batchLeft > target_.size) {
        const long long room = avail - (batchLeft - target_.size) - kSpaceReserve;
        dataLimit_ = std::max<long long>(target_.size, std::min(dataLimit_, room));
    }

    std::string name = safeReceivedName(sent);
    if (name.empty()) {
        z_.Z_Trace(
            CP_FMT("Недопустимое имя файла `%s' - не принимаем", printableName(sent).c_str()));
        return OpenResult::Refuse;
    }
    const std::size_t sep = sent.find_last_of("/\\:");
    if (name != (sep == std::string::npos ? sent : sent.substr(sep + 1)))
        z_.Z_Trace(
            CP_FMT("Имя файла `%s' заменено на `%s'", printableName(sent).c_str(), name.c_str()));
    target_.path = inbound_ + name;
    target_.finalName = target_.path;
    z_.Z_Trace("?RZ_GetHeader: found `%s'", target_.path.c_str());

    if (skipAll_) {
        z_.Z_Trace("?RZ_GetHeader: needSkipAll is active");
        return OpenResult::Skip;
    }
    int r = resume_.startReceiveRecover(target_);
    z_.Z_Trace("?startReceiveRecover RC=%d", r);
    if (r != 0) return r == 5 ? OpenResult::Skip : OpenResult::Fail;

    MAKEFILEPATH(target_.path);
    long length = 0;
    int e = sink_.start(target_.path, target_.continueFile, textMode_, length);
    if (e == ReceiveSink::kNotAFile) {
        z_.Z_Trace(CP_FMT("`%s' не файл", target_.path.c_str()));
        return OpenResult::Refuse;
    }
    if (e != 0) {
        z_.Z_Trace(
            CP_FMT("Невозможно открыть файл `%s' - %s", target_.path.c_str(), std::strerror(e)));
        return OpenResult::Refuse;
    }
    startOffset_ = target_.resuming ? static_cast<std::int32_t>(length) : 0;
    z_.Z_Trace("?RZ_GetHeader OK completed");
    return OpenResult::Open;
}

void ZReceiver::attentionAndPurge() {
    Port& port = z_.port();
    z_.purgeOutputWithBreak();
    z_.Z_PutString(attn_);
    Timer t(z_.task().clock());
    t.startTimer(2000);
    while (!t.isTimeOut() && port.carrier()) {
        if (!z_.inputWaiting()) {
            // Let what is still on its way arrive, then stop.
            z_.task().clock().sleep(20);
            if (!z_.inputWaiting()) break;
        }
        port.purgeInput();
    }
}

int ZReceiver::RZ_ReceiveFile() {
    z_.Z_Trace("?RZ_ReceiveFile started");
    listWhole_ = false;
    const OpenResult opened = RZ_GetHeader();
    if (opened == OpenResult::Skip) {
        hdrType_ = ZSKIP;
        return ZSKIP;
    }
    if (opened != OpenResult::Open) {
        hdrType_ = ZFERR;
        return opened == OpenResult::Refuse ? ZFERR : -1;
    }
    int n = kErrorBudget;
    rxOffset_ = startOffset_;
    progress_.fileStart(fileCrc32_ ? 32 : 16, variantName(z_.variant), target_.finalName,
                        target_.size, textMode_);
    progress_.progressStart(rxOffset_);
    if (target_.resuming)
        z_.Z_Trace(CP_FMT("!Принимаем с позиции %lu", static_cast<unsigned long>(rxOffset_)));

    // Header, Data and Offer each take one reply and look it up in their table; what a row
    // says is done below, the same for every state.
    enum class Step { Rpos, Header, Data, Offer, Fail, Skip, End };
    Step step = Step::Rpos;
    const char* reason = "";
    int result = -1;
    int offerFlags = 0;
    bool offerCrc32 = false;
    while (step != Step::End) {
        int c = 0;
        const Row* row = nullptr;
        switch (step) {
        case Step::Rpos:
            z_.Z_SetHeaderLong(rxOffset_);
            z_.Z_SendHexHeader(ZRPOS, z_.txHdr);
            step = Step::Header;
            continue;
        case Step::Header: {
            const ZAwaited<RAct> got = z_.Z_AwaitReply(kFileHeader);
            c = got.type;
            row = &got.row;
            break;
        }
        case Step::Data:
            z_.readLimit = [this] { return limitsOver(z_.rxCount); };
            c = z_.RZ_ReadData(z_.buffer.data(), static_cast<int>(kMaxBlock));
            z_.readLimit = nullptr;
            row = &kFileData.of(c);
            break;
        case Step::Offer:
            c = z_.RZ_ReadData(z_.buffer.data(), kMaxFileInfo);
            row = &kOfferData.of(c);
            break;
        case Step::Fail:
            z_.port().purgeInput();
            z_.Z_Trace(CP_FMT("Проблемы при приеме - %s", reason));
            result = -1;
            step = Step::End;
            continue;
        case Step::Skip:
            z_.Z_Trace("%s", "Отказ от пpиема по Alt-S"_cp);
            attentionAndPurge();
            z_.Z_SetHeaderLong(0);
            z_.Z_SendHexHeader(ZSKIP, z_.txHdr);
            result = ZEOF;
            step = Step::End;
            continue;
        case Step::End:
            continue;
        }
        switch (row->action) {
        case RAct::Retry:
        case RAct::RetryAttention:
        case RAct::Nak:
            // The state's error budget, spent one error at a time; good data refills it.
            if (--n < 0) {
                reason = row->text;
                step = Step::Fail;
                break;
            }
            progress_.errors(n);
            if (row->action == RAct::Nak) {
                z_.Z_SetHeaderLong(0);
                z_.Z_SendHexHeader(ZNAK, z_.txHdr);
                step = Step::Header;
                break;
            }
            if (row->action == RAct::RetryAttention) z_.Z_PutString(attn_);
            step = Step::Rpos;
            break;
        case RAct::Unexpected:
            z_.Z_Trace("?RZ_ReceiveFile: unexpected %s", frameName(c));
            [[fallthrough]];
        case RAct::Fail:
            reason = row->text;
            step = Step::Fail;
            break;
        case RAct::Position:
            if (z_.rxPos != rxOffset_) {
                z_.Z_Trace(CP_FMT("Неверная позиция %ld/%ld", static_cast<long>(rxOffset_),
                                  static_cast<long>(z_.rxPos)));
                attentionAndPurge();
                step = Step::Rpos;
            } else {
                step = Step::Data;
            }
            break;
        case RAct::End:
            if (z_.rxPos != rxOffset_) {
                z_.Z_Trace("%s", "Слишком ранний ZEOF"_cp);
                break;
            }
            // The file counts as received only once all of it is on the disk: a write
            // that fails at the end answers ZFERR like one that fails earlier.
            if (sink_.stop() != 0) {
                hdrType_ = ZFERR;
                return ZFERR;
            }
            listWhole_ = true;
            result = ZEOF;
            step = Step::End;
            break;
        case RAct::Offer:
            // The same file started over goes on from here. Another file means the sender
            // has gone on (it took some header for the end of this one): its data must not
            // continue this file, which ends as broken off (its part kept for a resume),
            // and the new one becomes the batch's next file. Which file it is cannot be
            // told from a damaged subpacket: that is answered ZNAK.
            offerFlags = z_.rxHdr[ZF0];
            offerCrc32 = z_.rxFrameKind == ZBIN32;
            step = Step::Offer;
            break;
        case RAct::Take:
            if (fileInfo_.compare(0, std::string::npos,
                                  reinterpret_cast<const char*>(z_.buffer.data()),
                                  static_cast<std::size_t>(z_.rxCount)) == 0) {
                step = Step::Rpos;
            } else {
                z_.Z_Trace("?RZ_ReceiveFile: another file offered");
                fileFlags_ = offerFlags;
                fileCrc32_ = offerCrc32;
                result = kNextFile;
                step = Step::End;
            }
            break;
        case RAct::Skip:
            stopSink();
            return ZSKIP;
        case RAct::Stop:
            result = -1;
            step = Step::End;
            break;
        case RAct::Save: {
            n = kErrorBudget;
            const SaveResult s = RZ_SaveData();
            if (s == SaveResult::WriteFailed) {
                // The sender must not take the file as delivered: answer ZFERR.
                stopSink();
                hdrType_ = ZFERR;
                return ZFERR;
            }
            if (s == SaveResult::TooLong) {
                // Its part would only be offered for a resume: it goes.
                stopSink();
                target_.discard = true;
                hdrType_ = ZFERR;
                return ZFERR;
            }
            if (s == SaveResult::SkipKey) {
                step = Step::Skip;
                break;
            }
            if (s == SaveResult::Stop) {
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
        default:
            break;
        }
    }
    stats_.filesReceived += 1;
    stats_.bytesReceived += static_cast<unsigned long>(rxOffset_ - startOffset_);
    progress_.totals(rxOffset_ - startOffset_, startOffset_);
    stopSink();
    return result;
}

bool ZReceiver::limitsOver(long pending) {
    long cps = progress_.currentCps(rxOffset_ + pending);
    const ZmodemOptions& opt = z_.options();
    if (opt.terminalMode) return false;
    if (progress_.belowMinimum(cps, zCpsMinimum_, static_cast<long>(opt.ZCheckCpsAfter))) {
        z_.Z_Trace("%s", "Hизкий СВС - пpием прерван"_cp);
        return true;
    }
    return z_.session().sessionTimeOver();
}

ZReceiver::SaveResult ZReceiver::RZ_SaveData() {
    Port& port = z_.port();
    int k = z_.Z_KeyCheck(2);
    if (k == 27) {
        Timer t(z_.task().clock());
        t.startTimer(2000);
        while (!t.isTimeOut() && z_.inputWaiting() && port.carrier()) {
            z_.Z_SendCancel();
            port.purgeInput();
        }
        z_.Z_Trace("%s", "Прервано по Esc"_cp);
        return SaveResult::Stop;
    }
    if (k == 's') return SaveResult::SkipKey;
    progress_.block(z_.rxCount);
    progress_.position(rxOffset_);
    if (limitsOver(0)) return SaveResult::Stop;
    int count = z_.rxCount;
    if (sizeAnnounced_ && static_cast<long long>(rxOffset_) + count > dataLimit_) {
        z_.Z_Trace(CP_FMT("Файл `%s' длиннее объявленных %lld байтов - не принимаем",
                          target_.finalName.c_str(), static_cast<long long>(target_.size)));
        return SaveResult::TooLong;
    }
    if (count > 0 && sink_.handOff(z_.buffer.data(), count) != 0) return SaveResult::WriteFailed;
    rxOffset_ += count;
    return SaveResult::Saved;
}

} // namespace kolok
