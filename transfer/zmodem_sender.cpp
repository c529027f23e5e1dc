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

// What the sender does with a reply (the rows of the tables below).
enum class SAct : std::uint8_t {
    Fail,   // the state ends, failed (the row's text logged)
    Answer, // the state ends with the reply's type (the row's text logged)
    Nak,    // answered ZNAK (the row's text logged)
    // the receiver's parameters
    Take,
    Request,
    Echo,
    Challenge,
    // the file's offer
    Init,
    Timeout,
    Start,
    Resend,
    // the answer to a sync
    Wait,
    Reposition,
    // what the answer to a sync does with the data stream
    Acked,
    Repeat,
    Done,
    Refused,
    Broken,
    // the end of the batch
    Over,
    Again,
};
using Row = ZReply<SAct>;

// What every state does with a cancel and a lost carrier unless it says otherwise.
constexpr Row kCommonRows[] = {{ZCAN, SAct::Fail}, {RCDO, SAct::Fail}};
constexpr ZReplies<SAct> kCommon{kCommonRows, {0, SAct::Fail}};

// The receiver's ZRINIT awaited after our ZRQINIT.
constexpr Row kReceiverInfoRows[] = {
    {ZRINIT, SAct::Take},  {ZTIMEOUT, SAct::Request},     {ZCOMMAND, SAct::Request},
    {ZRQINIT, SAct::Echo}, {ZCHALLENGE, SAct::Challenge},
};
constexpr ZReplies<SAct> kReceiverInfo{kReceiverInfoRows, {0, SAct::Nak}, &kCommon};

// The answer to our ZFILE: a position to start from, or the file refused.
constexpr Row kOfferRows[] = {
    {ZRINIT, SAct::Init}, {ZSKIP, SAct::Answer},     {ZFERR, SAct::Answer}, {ZABORT, SAct::Fail},
    {ZFIN, SAct::Fail},   {ZTIMEOUT, SAct::Timeout}, {ZRPOS, SAct::Start},
};
constexpr ZReplies<SAct> kOffer{kOfferRows, {0, SAct::Resend}, &kCommon};

// The answer to a sync (after ZCRCW, an interruption by the receiver or ZEOF).
constexpr Row kSyncRows[] = {
    {RCDO, SAct::Fail, "Пропала несущая"_cp},
    {ZTIMEOUT, SAct::Wait},
    {ZRINIT, SAct::Answer},
    {ZACK, SAct::Answer},
    {ZSKIP, SAct::Answer, "Отказ от приема файла"_cp},
    {ZFERR, SAct::Answer},
    {ZABORT, SAct::Fail, "Cинхронизация остановлена"_cp},
    {ZFIN, SAct::Fail, "Финиш приемника"_cp},
    {ZCAN, SAct::Fail, "Cинхронизация прервана"_cp},
    {ZRPOS, SAct::Reposition},
};
constexpr ZReplies<SAct> kSync{kSyncRows, {0, SAct::Nak, "Дикие дебри из модема"_cp}};

// What that answer does with the data stream.
constexpr Row kStreamRows[] = {
    {ZACK, SAct::Acked},    {ZRPOS, SAct::Repeat},
    {ZRINIT, SAct::Done},   {ZSKIP, SAct::Done, "Отказ от приема файла во вpемя пеpедачи"_cp},
    {ZFERR, SAct::Refused},
};
constexpr ZReplies<SAct> kStream{kStreamRows, {0, SAct::Broken}};

// The answer to our ZFIN.
constexpr Row kEndRows[] = {{ZTIMEOUT, SAct::Fail}, {ZFIN, SAct::Over}};
constexpr ZReplies<SAct> kEnd{kEndRows, {0, SAct::Again}, &kCommon};

} // namespace

ZSender::~ZSender() {
    closeFile();
}

void ZSender::closeFile() {
    file_.reset();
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
    if (sequence == 0 || sequence == -2) z_.clearStall();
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
                z_.Z_Trace("%s", "Невозможно начать передачу"_cp);
                fail = true;
                break;
            }
        }
        if (path.empty()) break;
        path_ = path;
        file_.reset(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
        if (!file_) {
            z_.Z_Trace(CP_FMT("Невозможно открыть `%s' - %s", path.c_str(), std::strerror(errno)));
            break;
        }
        struct stat st {};
        if (::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            z_.Z_Trace(CP_FMT("`%s' не файл", path.c_str()));
            break;
        }
        long mtime = static_cast<long>(st.st_mtime);
        if (z_.options().DOSTime) {
            mtime &= ~1L;
            z_.Z_Trace("?Send_Zmodem: MSDOS file-time adjust done");
        }
        fileSize_ = static_cast<std::int64_t>(st.st_size);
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
        z_.Z_Trace("%s", "Прерываем передачу из-за ошибок"_cp);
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
        switch (z_.Z_AwaitReply(kReceiverInfo).action()) {
        case SAct::Take:
            rxFlags_ = z_.rxHdr[ZF0];
            z_.txCrc32Wish = (rxFlags_ & CANFC32) != 0;
            rxBufLen_ = static_cast<unsigned>(z_.rxHdr[ZP0]) + 256u * z_.rxHdr[ZP1];
            return 0;
        case SAct::Request:
            z_.Z_SetHeaderLong(0);
            z_.Z_SendHexHeader(ZRQINIT, z_.txHdr);
            break;
        case SAct::Echo:
            if (z_.rxHdr[ZF0] == ZCOMMAND) break;
            z_.Z_SendHexHeader(ZNAK, z_.txHdr);
            break;
        case SAct::Challenge:
            z_.Z_SetHeaderLong(z_.rxPos);
            z_.Z_SendHexHeader(ZACK, z_.txHdr);
            break;
        case SAct::Fail:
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
    Timer t(z_.task().clock());
    t.startTimer(20000);
    for (;;) {
        if (!z_.port().waitCarrier()) return -1;
        std::memset(z_.txHdr, 0, 4);
        z_.Z_SendBinaryHeader(ZFILE, z_.txHdr);
        z_.ZS_SendData(z_.buffer.data(), infoLength, ZCRCW);
        bool resend = false;
        while (!resend) {
            const ZAwaited<SAct> got = z_.Z_AwaitReply(kOffer);
            switch (got.action()) {
            case SAct::Init: {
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
            case SAct::Answer:
                return got.type;
            case SAct::Fail:
                return -1;
            case SAct::Timeout:
                if (t.isTimeOut()) {
                    z_.Z_Trace("%s", "Таймаут старта протокола"_cp);
                    return -1;
                }
                progress_.errors(t.secsLeft());
                resend = true;
                break;
            case SAct::Start: {
                std::int32_t pos = z_.rxPos;
                if (pos < 0) pos = 0;
                if (pos != 0) {
                    z_.Z_Trace(CP_FMT("!Посылаем с позиции %ld", static_cast<long>(pos)));
                    z_.port().purgeOutput();
                    static_cast<void>(z_.port().putByte(true, XON));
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
        ssize_t n = ::pread(file_.get(), ahead_.data() + aheadLength_, kReadAhead - aheadLength_,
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
    progress_.block(blockLen_ < fileSize_ ? blockLen_ : static_cast<long>(fileSize_));
    progress_.progressStart(txPos_);

    enum class Step { Check, Drain, Header, Block, Ack, Eof, Done };
    Step step = Step::Check;
    int result = 0;
    std::uint8_t* buf = z_.buffer.data();
    Port& port = z_.port();
    auto broken = [&](int code) {
        z_.dropStaged();
        z_.Z_Trace("%s", "Передача оборвана"_cp);
        result = code;
        step = Step::Done;
    };
    // The receiver's answer to a sync after the data: acked goes on at `acked`, a
    // retransmission at `repeat` with a smaller block.
    auto answer = [&](int c, Step acked, Step repeat) {
        const Row& row = kStream.of(c);
        switch (row.action) {
        case SAct::Acked:
            step = acked;
            break;
        case SAct::Repeat:
            blockLen_ = blockLen_ / 4 < 64 ? 64 : blockLen_ / 4;
            goodBlocks_ = 0;
            goodNeeded_ = goodNeeded_ * 2 > 16 ? 16 : goodNeeded_ * 2;
            step = repeat;
            break;
        case SAct::Done:
            if (row.text) z_.Z_Trace("%s", row.text);
            result = 0;
            step = Step::Done;
            break;
        case SAct::Refused:
            result = ZFERR;
            step = Step::Done;
            break;
        default:
            broken(c == 0 ? -1 : c);
            break;
        }
    };
    while (step != Step::Done) {
        switch (step) {
        case Step::Check:
            step = z_.inputWaiting() ? Step::Ack : Step::Header;
            break;
        case Step::Drain:
            z_.Z_UncorkTransmitter();
            static_cast<void>(port.putByte(true, XON));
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
            if (!port.waitCarrier() || z_.lineStalled()) {
                broken(-1);
                break;
            }
            if (z_.Z_KeyCheck(1)) {
                z_.Z_Trace("%s", "Прервано по Esc"_cp);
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
                if (progress_.belowMinimum(cps, zCpsMinimum_,
                                           static_cast<long>(opt.ZCheckCpsAfter))) {
                    z_.Z_Trace("%s", "Hизкий СВС - пеpедача прервана"_cp);
                    broken(-1);
                    break;
                }
                if (z_.session().sessionTimeOver()) {
                    broken(-1);
                    break;
                }
            }
            // Streamed subpackets of the full length gather in the stage, and the receiver's
            // interruptions are looked for when it has gone out. Shortened after errors, each
            // goes out alone, so that little is sent past the next error.
            bool sent = true;
            if (opt.FuckingTelebit && n > 0)
                z_.ZS_SpecialSendData(buf, static_cast<int>(n), end);
            else if (blockLen_ < maxBlockLen_)
                z_.ZS_SendData(buf, static_cast<int>(n), end);
            else
                sent = z_.ZS_StreamData(buf, static_cast<int>(n), end);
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
            while (sent && z_.inputWaiting()) {
                int c = port.getByte();
                if (c == CAN) z_.Z_Trace("%s", "Оборвано приемником"_cp);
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
        case Step::Ack:
            answer(ZS_SyncWithReceiver(15), Step::Drain, Step::Drain);
            break;
        case Step::Eof:
            z_.Z_SetHeaderLong(txPos_);
            z_.Z_SendBinaryHeader(ZEOF, z_.txHdr);
            // ZACK: ZEOF once more. A retransmission asked for after the end of the data is
            // treated like one during it: the block shrinks, or a noisy line would see the
            // same large block fail over and over.
            answer(ZS_SyncWithReceiver(30), Step::Eof, Step::Check);
            break;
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
    Timer t(z_.task().clock());
    t.startTimer(static_cast<std::uint64_t>(seconds) * 1000);
    for (;;) {
        const ZAwaited<SAct> got = z_.Z_AwaitReply(kSync);
        // What follows a header is dropped (the rest of a run of repeats); after a time-out
        // there is nothing to drop but a header that has just begun to arrive: the receiver
        // repeats its request on a time-out of the same length, so its repeat lands here.
        if (got.type != ZTIMEOUT) z_.port().purgeInput();
        switch (got.action()) {
        case SAct::Fail:
            if (got.row.text) z_.Z_Trace("%s", got.row.text);
            return -1;
        case SAct::Wait:
            progress_.errors(t.secsLeft());
            if (t.isTimeOut()) return -1;
            break;
        case SAct::Answer:
            if (got.row.text) z_.Z_Trace("%s", got.row.text);
            return got.type;
        case SAct::Reposition: {
            std::int32_t pos = z_.rxPos;
            if (pos < 0) pos = 0;
            // The budget is for one position: a position that moved on starts it afresh.
            if (pos == lastSyncPos_) {
                if (--retries_ <= 0) {
                    z_.Z_Trace("%s", "Слишком много повторов"_cp);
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
            z_.Z_Trace("%s", got.row.text);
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
        switch (z_.Z_AwaitReply(kEnd).action()) {
        case SAct::Fail:
            return;
        case SAct::Over:
            static_cast<void>(z_.port().putByte(true, 'O'));
            static_cast<void>(z_.port().putByte(true, 'O'));
            if (!z_.drainOutput(static_cast<std::uint64_t>(z_.rxTimeout) * 10))
                if (!z_.port().carrier()) z_.port().purgeOutput();
            return;
        default:
            break;
        }
    }
}

} // namespace kolok
