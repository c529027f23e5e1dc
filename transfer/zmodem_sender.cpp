#include "transfer/zmodem_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/timer.h"
#include "platform/cp866.h"

namespace kolok {

namespace {
constexpr int CAN = 0x18;
constexpr int XON = 0x11;
constexpr std::size_t kMaxSentName = 255; // longest name we announce
constexpr int kEndSendRounds = 20;        // ZFIN rounds before giving up on the receiver
} // namespace

ZSender::~ZSender() {
    closeFile();
}

void ZSender::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    aheadLength_ = 0;
}

int ZSender::maxBlockFor(std::uint32_t speed, int variant, unsigned receiverBuffer) {
    long m = speed < 300 ? 128 : static_cast<long>(speed / 300) * 256;
    if (m > static_cast<long>(kMaxBlock)) m = kMaxBlock;
    if (variant == kZmodem && m > 1024) m = 1024;
    if (receiverBuffer && m > static_cast<long>(receiverBuffer)) m = receiverBuffer;
    return static_cast<int>(m);
}

int ZSender::Send_Zmodem(const std::string& path, const std::string& sendAs, int sequence,
                         int variant) {
    z_.Z_Trace("?Send_Zmodem started");
    running_ = true;
    z_.setVariant(variant);
    z_.Z_ComputeTimeout();
    progress_.setSpeed(z_.port().actSpeed());
    progress_.state("Передача"_cp, "Ожидаем"_cp);
    z_.Z_Trace("?Send_Zmodem: Timeout=%d", z_.rxTimeout);
    z_.Z_Trace("?Send_Zmodem: zCpsMinimum=%d", zCpsMinimum_);
    if (sequence == 0) progress_.batchStart(false);

    int result = 0;
    bool fail = false;
    do {
        if (sequence == 0) {
            if (z_.options().terminalMode)
                z_.Z_PutString(reinterpret_cast<const std::uint8_t*>("rz\r"));
            z_.Z_SetHeaderLong(0);
            z_.Z_SendHexHeader(ZRQINIT, z_.txHdr);
        }
        if (sequence == 0 || sequence == -2) {
            if (ZS_GetReceiverInfo() != 0) {
                z_.Z_Trace("%s", CP_FMT("Невозможно начать передачу"));
                fail = true;
                break;
            }
        }
        if (path.empty()) break;
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            z_.Z_Trace(CP_FMT("Невозможно открыть `%s' - %s", path.c_str(), std::strerror(errno)));
            break;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            z_.Z_Trace(CP_FMT("`%s' не файл", path.c_str()));
            break;
        }
        long mtime = static_cast<long>(st.st_mtime);
        if (z_.options().DOSTime) {
            mtime &= ~1L;
            z_.Z_Trace("?Send_Zmodem: MSDOS file-time adjust done");
        }
        fileSize_ = static_cast<std::int32_t>(st.st_size);
        const std::string& shown = sendAs.empty() ? path : sendAs;
        int infoLength = buildFileInfo(shown, static_cast<long>(st.st_size), mtime,
                                       ::access(path.c_str(), W_OK) == 0);
        progress_.fileStart(z_.txCrc32Wish ? 32 : 16, variantName(variant), path, fileSize_, false,
                            sendAs);
        int r = ZS_SendFile(infoLength);
        if (r == 0) {
            result = 0;
        } else if (r == ZSKIP) {
            z_.Z_Trace(CP_FMT("Файл `%s' не посылается", path.c_str()));
            result = 2;
        } else if (r == ZFERR) {
            z_.Z_Trace(CP_FMT("Файл `%s' не может быть пpинят пpиемником", path.c_str()));
            result = 3;
        } else {
            fail = true;
        }
    } while (false);

    if (fail) {
        z_.Z_Trace("%s", CP_FMT("Прерываем передачу из-за ошибок"));
        z_.Z_SendCancel();
        result = -1;
    }
    if (result != -1 && sequence < 0) ZS_EndSend();
    closeFile();
    running_ = false;
    path_.clear();
    return result;
}

int ZSender::buildFileInfo(const std::string& shown, long size, long mtime, bool writable) {
    std::string name = shown;
    std::size_t cut = name.find_last_of("/\\:");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name.size() > kMaxSentName) name.resize(kMaxSentName);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::uint8_t* b = z_.buffer.data();
    std::memcpy(b, name.data(), name.size());
    b[name.size()] = 0;
    std::size_t infoAt = name.size() + 1;
    std::memset(b + infoAt, 0, 1024 - infoAt);
    const std::uint32_t mode = 0100444 | (writable ? 0200 : 0); // a regular file, rw-r--r--
    int n = std::snprintf(reinterpret_cast<char*>(b + infoAt), 1024 - infoAt, "%lu %lo %o",
                          static_cast<unsigned long>(size), static_cast<unsigned long>(mtime),
                          static_cast<unsigned>(mode));
    return static_cast<int>(infoAt) + n + 1;
}

int ZSender::ZS_GetReceiverInfo() {
    z_.Z_Trace("?ZS_GetReceiverInfo started");
    for (int n = 10; n >= 0; --n) {
        int c = z_.Z_GetHeader(z_.rxHdr);
        switch (c) {
        case ZRINIT:
            rxFlags_ = z_.rxHdr[ZF0];
            z_.txCrc32Wish = (rxFlags_ & CANFC32) != 0;
            rxBufLen_ = static_cast<unsigned>(z_.rxHdr[ZP0]) + 256u * z_.rxHdr[ZP1];
            return 0;
        case ZTIMEOUT:
        case ZCOMMAND:
            z_.Z_SetHeaderLong(0);
            z_.Z_SendHexHeader(ZRQINIT, z_.txHdr);
            break;
        case ZRQINIT:
            if (z_.rxHdr[ZF0] == ZCOMMAND) break;
            z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            break;
        case ZCHALLENGE:
            z_.Z_SetHeaderLong(z_.rxPos);
            z_.Z_SendHexHeader(ZACK, z_.txHdr);
            break;
        case ZCAN:
        case RCDO:
            return -1;
        default:
            z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            break;
        }
        progress_.errors(n);
    }
    return -1;
}

int ZSender::ZS_SendFile(int infoLength) {
    z_.Z_Trace("?ZS_SendFile started");
    Timer t;
    t.startTimer(20000);
    for (;;) {
        if (!z_.port().waitCarrier()) return -1;
        std::memset(z_.txHdr, 0, 4);
        z_.Z_SendBinaryHeader(ZFILE, z_.txHdr);
        z_.ZS_SendData(z_.buffer.data(), infoLength, ZCRCW);
        bool resend = false;
        while (!resend) {
            int c = z_.Z_GetHeader(z_.rxHdr);
            switch (c) {
            case ZRINIT: {
                bool star = false;
                for (;;) {
                    int b = z_.Z_GetByte(50);
                    if (b < 0) break;
                    if (b == ZPAD) {
                        star = true;
                        break;
                    }
                }
                if (!star) resend = true;
                break;
            }
            case ZSKIP:
                return ZSKIP;
            case ZFERR:
                return ZFERR;
            case RCDO:
            case ZABORT:
            case ZFIN:
            case ZCAN:
                return -1;
            case ZTIMEOUT:
                if (t.isTimeOut()) {
                    z_.Z_Trace("%s", CP_FMT("Таймаут старта протокола"));
                    return -1;
                }
                progress_.errors(t.secsLeft());
                resend = true;
                break;
            case ZRPOS: {
                std::int32_t pos = z_.rxPos;
                if (pos < 0) pos = 0;
                if (pos != 0) {
                    z_.Z_Trace(CP_FMT("!Посылаем с позиции %ld", static_cast<long>(pos)));
                    z_.port().purgeOutput();
                    z_.port().putByte(true, XON);
                }
                txPos_ = lastSyncPos_ = startPos_ = pos;
                retries_ = 20;
                z_.port().purgeInput();
                return ZS_SendFileData();
            }
            default:
                resend = true;
                break;
            }
        }
    }
}

long ZSender::readAt(std::uint8_t* to, int length) {
    // The file is read ahead in large pieces and each block copied out of the piece: one
    // system call per kReadAhead bytes instead of one per block.
    long got = 0;
    while (got < length) {
        const long long at = static_cast<long long>(txPos_) + got;
        if (at < aheadPos_ || at >= aheadPos_ + static_cast<long long>(aheadLength_)) {
            if (!fillAhead(at)) break;
        }
        const std::size_t from = static_cast<std::size_t>(at - aheadPos_);
        const std::size_t n = std::min(static_cast<std::size_t>(length - got), aheadLength_ - from);
        std::memcpy(to + got, ahead_.data() + from, n);
        got += static_cast<long>(n);
    }
    return got;
}

bool ZSender::fillAhead(long long at) {
    ahead_.resize(kReadAhead);
    aheadPos_ = at;
    aheadLength_ = 0;
    while (aheadLength_ < kReadAhead) {
        ssize_t n = ::pread(fd_, ahead_.data() + aheadLength_, kReadAhead - aheadLength_,
                            static_cast<off_t>(at) + static_cast<off_t>(aheadLength_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        aheadLength_ += static_cast<std::size_t>(n);
    }
    return aheadLength_ > 0;
}

int ZSender::ZS_SendFileData() {
    z_.Z_Trace("?ZS_SendFileData started");
    const ZmodemOptions& opt = z_.options();
    maxBlockLen_ = maxBlockFor(z_.port().actSpeed(), z_.variant, rxBufLen_);
    if (opt.ZStartBlock) {
        blockLen_ = static_cast<int>(opt.ZStartBlock);
        if (blockLen_ > maxBlockLen_) blockLen_ = maxBlockLen_;
        goodNeeded_ = 8;
    } else {
        blockLen_ = maxBlockLen_;
        goodNeeded_ = 1;
    }
    goodBlocks_ = 0;
    progress_.block(blockLen_ < fileSize_ ? blockLen_ : fileSize_);
    progress_.progressStart(txPos_);

    enum class Step { Check, Drain, Header, Block, Ack, Eof, Done };
    Step step = Step::Check;
    int result = 0;
    std::uint8_t* buf = z_.buffer.data();
    Port& port = z_.port();
    auto broken = [&](int code) {
        z_.Z_Trace("%s", CP_FMT("Передача оборвана"));
        result = code;
        step = Step::Done;
    };
    while (step != Step::Done) {
        switch (step) {
        case Step::Check:
            step = z_.inputWaiting() ? Step::Ack : Step::Header;
            break;
        case Step::Drain:
            z_.Z_UncorkTransmitter();
            port.putByte(true, XON);
            step = Step::Header;
            while (z_.inputWaiting()) {
                int c = port.getByte();
                if (c == CAN || c == ZPAD) {
                    step = Step::Ack;
                    break;
                }
            }
            break;
        case Step::Header:
            window_ = static_cast<std::int32_t>(rxBufLen_);
            z_.Z_SetHeaderLong(txPos_);
            z_.Z_SendBinaryHeader(ZDATA, z_.txHdr);
            step = Step::Block;
            break;
        case Step::Block: {
            if (!port.waitCarrier()) {
                broken(-1);
                break;
            }
            if (z_.Z_KeyCheck(1)) {
                z_.Z_Trace("%s", CP_FMT("Прервано по Esc"));
                broken(-1);
                break;
            }
            long n = readAt(buf, blockLen_);
            int end;
            if (n < blockLen_) {
                end = ZCRCE;
            } else if (rxBufLen_ != 0 && (window_ -= static_cast<std::int32_t>(n)) <= 0) {
                end = ZCRCW;
            } else {
                end = ZCRCG;
            }
            progress_.position(txPos_);
            progress_.block(blockLen_);
            long cps = progress_.currentCps(txPos_);
            if (!opt.terminalMode) {
                if (zCpsMinimum_ && cps && cps < zCpsMinimum_ &&
                    progress_.elapsed() > static_cast<long>(opt.ZCheckCpsAfter)) {
                    z_.Z_Trace("%s", CP_FMT("Hизкий СВС - пеpедача прервана"));
                    broken(-1);
                    break;
                }
                if (z_.session().sessionTimeOver()) {
                    broken(-1);
                    break;
                }
            }
            if (opt.FuckingTelebit && n > 0)
                z_.ZS_SpecialSendData(buf, static_cast<int>(n), end);
            else
                z_.ZS_SendData(buf, static_cast<int>(n), end);
            txPos_ += static_cast<std::int32_t>(n);
            if (blockLen_ < maxBlockLen_ && ++goodBlocks_ > goodNeeded_) {
                blockLen_ = blockLen_ * 2 > maxBlockLen_ ? maxBlockLen_ : blockLen_ * 2;
                goodBlocks_ = 0;
            }
            if (end == ZCRCW) {
                step = Step::Ack;
                break;
            }
            bool interrupted = false;
            while (z_.inputWaiting()) {
                int c = port.getByte();
                if (c == CAN) z_.Z_Trace("%s", CP_FMT("Оборвано приемником"));
                if (c == CAN || c == ZPAD) {
                    port.purgeOutput();
                    z_.ZS_SendData(buf, 0, ZCRCE);
                    interrupted = true;
                    break;
                }
            }
            if (interrupted)
                step = Step::Ack;
            else
                step = end == ZCRCG ? Step::Block : Step::Eof;
            break;
        }
        case Step::Ack: {
            int c = ZS_SyncWithReceiver(15);
            switch (c) {
            case ZACK:
                step = Step::Drain;
                break;
            case ZRPOS:
                blockLen_ = blockLen_ / 4 < 64 ? 64 : blockLen_ / 4;
                goodBlocks_ = 0;
                goodNeeded_ = goodNeeded_ * 2 > 16 ? 16 : goodNeeded_ * 2;
                step = Step::Drain;
                break;
            case ZRINIT:
                result = 0;
                step = Step::Done;
                break;
            case ZSKIP:
                z_.Z_Trace("%s", CP_FMT("Отказ от приема файла во вpемя пеpедачи"));
                result = 0;
                step = Step::Done;
                break;
            case ZFERR:
                result = ZFERR;
                step = Step::Done;
                break;
            default:
                broken(c == 0 ? -1 : c);
                break;
            }
            break;
        }
        case Step::Eof: {
            z_.Z_SetHeaderLong(txPos_);
            z_.Z_SendBinaryHeader(ZEOF, z_.txHdr);
            int c = ZS_SyncWithReceiver(30);
            switch (c) {
            case ZACK:
                break; // send ZEOF again
            case ZRPOS:
                // A retransmission asked for after the end of the data is treated like one
                // during it: the block shrinks, or a noisy line would see the same large
                // block fail over and over.
                blockLen_ = blockLen_ / 4 < 64 ? 64 : blockLen_ / 4;
                goodBlocks_ = 0;
                goodNeeded_ = goodNeeded_ * 2 > 16 ? 16 : goodNeeded_ * 2;
                step = Step::Check;
                break;
            case ZRINIT:
                result = 0;
                step = Step::Done;
                break;
            case ZSKIP:
                z_.Z_Trace("%s", CP_FMT("Отказ от приема файла во вpемя пеpедачи"));
                result = 0;
                step = Step::Done;
                break;
            case ZFERR:
                result = ZFERR;
                step = Step::Done;
                break;
            default:
                broken(c == 0 ? -1 : c);
                break;
            }
            break;
        }
        case Step::Done:
            break;
        }
    }
    stats_.filesSent += 1;
    stats_.bytesSent += static_cast<unsigned long>(txPos_ - startPos_);
    progress_.totals(txPos_ - startPos_, startPos_);
    return result;
}

int ZSender::ZS_SyncWithReceiver(int seconds) {
    z_.Z_Trace("?ZS_SyncWithReceiver( %d )", seconds);
    Timer t;
    t.startTimer(static_cast<std::uint64_t>(seconds) * 1000);
    for (;;) {
        int c = z_.Z_GetHeader(z_.rxHdr);
        // What follows a header is dropped (the rest of a run of repeats); after a time-out
        // there is nothing to drop but a header that has just begun to arrive: the receiver
        // repeats its request on a time-out of the same length, so its repeat lands here.
        if (c != ZTIMEOUT) z_.port().purgeInput();
        switch (c) {
        case RCDO:
            z_.Z_Trace("%s", CP_FMT("Пропала несущая"));
            return -1;
        case ZTIMEOUT:
            progress_.errors(t.secsLeft());
            if (t.isTimeOut()) return -1;
            break;
        case ZRINIT:
        case ZACK:
            return c;
        case ZSKIP:
            z_.Z_Trace("%s", CP_FMT("Отказ от приема файла"));
            return ZSKIP;
        case ZFERR:
            return ZFERR;
        case ZABORT:
            z_.Z_Trace("%s", CP_FMT("Cинхронизация остановлена"));
            return -1;
        case ZFIN:
            z_.Z_Trace("%s", CP_FMT("Финиш приемника"));
            return -1;
        case ZCAN:
            z_.Z_Trace("%s", CP_FMT("Cинхронизация прервана"));
            return -1;
        case ZRPOS: {
            std::int32_t pos = z_.rxPos;
            if (pos < 0) pos = 0;
            // The budget is for one position: a position that moved on starts it afresh.
            if (pos == lastSyncPos_) {
                if (--retries_ <= 0) {
                    z_.Z_Trace("%s", CP_FMT("Слишком много повторов"));
                    return -1;
                }
                progress_.errors(retries_);
            } else {
                retries_ = 20;
            }
            lastSyncPos_ = pos;
            txPos_ = pos;
            z_.Z_Trace(CP_FMT("!Повтор с позиции %ld", static_cast<long>(pos)));
            return ZRPOS;
        }
        default:
            z_.Z_Trace("%s", CP_FMT("Дикие дебри из модема"));
            z_.Z_SendBinaryHeader(ZNAK, z_.txHdr);
            break;
        }
    }
}

void ZSender::ZS_EndSend() {
    z_.Z_Trace("?ZS_EndSend started");
    for (int round = 0; round < kEndSendRounds; ++round) {
        z_.Z_SetHeaderLong(0);
        z_.Z_SendBinaryHeader(ZFIN, z_.txHdr);
        int c = z_.Z_GetHeader(z_.rxHdr);
        switch (c) {
        case RCDO:
        case ZTIMEOUT:
        case ZCAN:
            return;
        case ZFIN:
            z_.port().putByte(true, 'O');
            z_.port().putByte(true, 'O');
            if (!z_.drainOutput(static_cast<std::uint64_t>(z_.rxTimeout) * 10))
                if (!z_.port().carrier()) z_.port().purgeOutput();
            return;
        default:
            break;
        }
    }
}

} // namespace kolok
