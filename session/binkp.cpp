#include "session/binkp.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "core/helpers.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/port.h"
#include "core/product.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "transfer/receive_names.h"
#include "transfer/zmodem_receiver.h"

namespace kolok {

using binkp::Command;
using binkp::FileId;
using binkp::FileOffer;
using binkp::Frame;

namespace {

constexpr long long kSpaceReserve = 10240;
constexpr std::size_t kMaxSentName = 255; // longest name we announce

// Remote text for the log: control characters shown as '?'.
std::string shown(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (s.size() > 200) s.resize(200);
    return s;
}

// A file acknowledged by the remote is ours when name and size agree (the time the remote
// echoes is not always ours to the second).
bool sameFile(const FileId& a, const FileId& b) {
    return a.name == b.name && a.size == b.size;
}

std::string baseName(const std::string& path) {
    return path.substr(path.find_last_of("/\\:") + 1);
}

std::string addressWord(const FIDOAddress& a) {
    return a.domain.empty() ? a.text() : a.text() + "@" + a.domain;
}

} // namespace

// What a frame does in each state. A command not in the state's table is passed over.
const Binkp::Row Binkp::kCallAdrRows[] = {
    {Command::Nul, &Binkp::onNul},
    {Command::Adr, &Binkp::onCallAdr},
    {Command::Err, &Binkp::onErr},
    {Command::Bsy, &Binkp::onBsy},
};
const Binkp::Row Binkp::kCallOkRows[] = {
    {Command::Nul, &Binkp::onNul},
    {Command::Ok, &Binkp::onOk},
    {Command::Err, &Binkp::onErr},
    {Command::Bsy, &Binkp::onBsy},
};
const Binkp::Row Binkp::kAnswAdrRows[] = {
    {Command::Nul, &Binkp::onNul},
    {Command::Adr, &Binkp::onAnswAdr},
    {Command::Err, &Binkp::onErr},
    {Command::Bsy, &Binkp::onBsy},
};
const Binkp::Row Binkp::kAnswPwdRows[] = {
    {Command::Nul, &Binkp::onNul},
    {Command::Pwd, &Binkp::onPwd},
    {Command::Err, &Binkp::onErr},
    {Command::Bsy, &Binkp::onBsy},
};
const Binkp::Row Binkp::kTransferRows[] = {
    {Command::Nul, &Binkp::onNul}, {Command::File, &Binkp::onFile}, {Command::Eob, &Binkp::onEob},
    {Command::Got, &Binkp::onGot}, {Command::Skip, &Binkp::onSkip}, {Command::Get, &Binkp::onGet},
    {Command::Err, &Binkp::onErr}, {Command::Bsy, &Binkp::onBsy},
};

const Binkp::Table Binkp::kTables[] = {
    {State::CallWaitAdr, kCallAdrRows, std::size(kCallAdrRows), &Binkp::notBinkp},
    {State::CallWaitOk, kCallOkRows, std::size(kCallOkRows), &Binkp::ignore},
    {State::AnswWaitAdr, kAnswAdrRows, std::size(kAnswAdrRows), &Binkp::notBinkp},
    {State::AnswWaitPwd, kAnswPwdRows, std::size(kAnswPwdRows), &Binkp::ignore},
    {State::Transfer, kTransferRows, std::size(kTransferRows), &Binkp::onData},
};

Binkp::Binkp(Port& port, Log& log, EmsiIdent& ident, BinkpOptions options)
    : port_(port), log_(log), ident_(ident), options_(std::move(options)), limit_(*options_.clock),
      idle_(*options_.clock) {}

Binkp::~Binkp() {
    endTransfers();
}

// --- the line

void Binkp::queue(Command command, const std::string& args) {
    out_ += binkp::commandFrame(command, args);
}

bool Binkp::online() {
    return port_.waitCarrier();
}

// Once the carrier has gone, what the line gives after the remote's last bytes is the modem's
// own: its result text and its echo of what we would still write. binkp has no checksum to
// tell them from data: nothing more is written then, and the text is not read as data.
bool Binkp::lineHeld() {
    return port_.carrier() || online();
}

bool Binkp::flush() {
    if (outAt_ < out_.size() && !lineHeld()) { // what has arrived is still read
        out_.clear();
        outAt_ = 0;
        return true;
    }
    while (outAt_ < out_.size()) {
        const long n = port_.writeBlock(reinterpret_cast<const std::uint8_t*>(out_.data()) + outAt_,
                                        out_.size() - outAt_);
        if (n <= 0) return online();
        outAt_ += static_cast<std::size_t>(n);
        idle_.startTimer(options_.idleMs); // a slow receiver that takes our data is not silent
    }
    out_.clear();
    outAt_ = 0;
    return true;
}

std::size_t Binkp::pending() const {
    return out_.size() - outAt_;
}

std::size_t Binkp::consume(const std::uint8_t* data, std::size_t length) {
    std::size_t at = 0, frames = 0;
    while (at < length && state_ != State::Closed) {
        // A binkp peer opens with command frames: a first byte without the command bit is
        // another protocol (EMSI's "**EMSI_", a CR), not a data frame to wait out.
        if (!heardCommand_ && !reader_.midFrame() && !(data[at] & 0x80) &&
            state_ != State::Transfer) {
            notBinkp(binkp::Frame{});
            break;
        }
        at += reader_.take(data + at, length - at);
        if (reader_.ready()) {
            dispatch(reader_.frame());
            ++frames;
            // What follows the handshake waits until the transfers have their inbound.
            if (state_ == State::Transfer && !transfersBegun_) {
                backlog_.append(reinterpret_cast<const char*>(data) + at, length - at);
                break;
            }
        }
    }
    return frames;
}

// What arrived with the carrier gone is the remote's last bytes followed by the modem's result
// text: the text is not taken as part of a frame.
void Binkp::takeArrived() {
    if (!lineHeld()) {
        static constexpr std::string_view kModemText = "\r\nNO CARRIER";
        const auto at =
            std::search(scratch_.begin(), scratch_.end(), kModemText.begin(), kModemText.end());
        scratch_.erase(at, scratch_.end());
    }
    consume(scratch_.data(), scratch_.size());
}

bool Binkp::pump(std::uint32_t waitMs) {
    if (transfersBegun_ && !backlog_.empty()) {
        const std::string held = std::move(backlog_);
        backlog_.clear();
        consume(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
        return true;
    }
    Timer wait(*options_.clock);
    wait.startTimer(waitMs);
    for (;;) {
        const std::uint8_t* held = nullptr;
        const std::size_t n = port_.peekBuffered(held);
        if (n > 0) {
            // The bytes are copied out first: a frame's handler may use the line.
            scratch_.assign(held, held + n);
            port_.skipBuffered(n);
            takeArrived();
            return true; // a line that went meanwhile shows at the next turn
        }
        if (waitMs == 0 && port_.inputCount() <= 0) return online();
        const int c = port_.getByte();
        if (c != kNoByte) {
            const std::uint8_t b = static_cast<std::uint8_t>(c);
            if (!lineHeld()) { // the byte came with the loss: take it with the rest
                scratch_.assign(1, b);
                const std::size_t rest = port_.peekBuffered(held);
                scratch_.insert(scratch_.end(), held, held + rest);
                port_.skipBuffered(rest);
                while (port_.hasByte()) {
                    const int d = port_.getByte();
                    if (d == kNoByte) break;
                    scratch_.push_back(static_cast<std::uint8_t>(d));
                }
                takeArrived();
                return true;
            }
            if (consume(&b, 1) > 0 || state_ == State::Closed) return true;
            continue; // the rest of what arrived is held by the port now
        }
        if (!online()) return false;
        if (wait.isTimeOut()) return true;
    }
}

void Binkp::dispatch(const Frame& f) {
    idle_.startTimer(options_.idleMs);
    for (const Table& t : kTables) {
        if (t.state != state_) continue;
        if (!f.command) {
            (this->*t.data)(f);
            return;
        }
        heardCommand_ = true;
        for (std::size_t i = 0; i < t.count; ++i)
            if (static_cast<std::uint8_t>(t.rows[i].command) == f.id) {
                (this->*t.rows[i].handler)(f);
                return;
            }
        logMessage(log_, CP_FMT("binkp: %s в этой фазе игнорируется", binkp::commandName(f.id)));
        return;
    }
}

void Binkp::refuse(Command command, const std::string& reason, const std::string& text) {
    logText(log_, text);
    queue(command, reason);
    failed_ = true;
    state_ = State::Closed;
}

// Lets what we queued leave before the line is dropped (at most a second).
void Binkp::drain() {
    Timer t(*options_.clock);
    t.startTimer(1000);
    while (!t.isTimeOut() && flush() && (pending() > 0 || !port_.outputEmpty()))
        options_.clock->sleep(10);
}

// --- frames in

void Binkp::ignore(const Frame&) {}

void Binkp::notBinkp(const Frame&) {
    if (heardCommand_) return; // data before the addresses: passed over
    refuse(Command::Err, "binkp expected",
           "binkp: удалённая сторона не говорит binkp (нет командного кадра)"_cp);
}

void Binkp::onNul(const Frame& f) {
    const binkp::InfoLine line = binkp::parseInfo(f.args);
    RemoteIdent& r = ident_.remoteData();
    const std::string value = shown(line.value);
    if (line.key == "SYS") {
        r.system = value;
    } else if (line.key == "ZYZ") {
        r.sysop = value;
    } else if (line.key == "LOC") {
        r.city = value;
    } else if (line.key == "PHN") {
        r.phone = value;
    } else if (line.key == "NDL") {
        r.speed = value;
    } else if (line.key == "VER") {
        // "binkd/1.0.4/Linux binkp/1.1": the mailer, its version, the protocol.
        const std::string first = value.substr(0, value.find(' '));
        const std::size_t slash = first.find('/');
        r.name = first.substr(0, slash);
        r.version = slash == std::string::npos ? "" : first.substr(slash + 1);
        r.productCode = "binkp";
        remoteVersion_ = binkp::binkpVersion(line.value);
    } else if (line.key == "TRF") {
        // "TRF netmail files": what waits for us.
        unsigned long mail = 0, files = 0;
        if (std::sscanf(line.value.c_str(), "%lu %lu", &mail, &files) >= 1) {
            r.waitingMail = static_cast<std::uint32_t>(mail);
            r.waitingFiles = static_cast<std::uint32_t>(files);
        }
    } else if (line.key == "OPT") {
        for (const std::string& w : binkp::optionWords(line.value)) {
            if (w == "NR") remoteNr_ = true;
            if (auto c = binkp::cramChallenge(w)) remoteChallenge_ = std::move(c);
        }
    }
}

void Binkp::onErr(const Frame& f) {
    failure_ = shown(f.args);
    logMessage(log_, CP_FMT("binkp: удалённая сторона сообщила об ошибке: %s", failure_.c_str()));
    failed_ = true;
    state_ = State::Closed;
}

void Binkp::onBsy(const Frame& f) {
    failure_ = shown(f.args);
    logMessage(log_, CP_FMT("binkp: удалённая сторона занята: %s", failure_.c_str()));
    failed_ = true;
    state_ = State::Closed;
}

void Binkp::identify(const std::string& addresses, bool answering) {
    HandshakeResult& out = *result_;
    ident_.dropList(out.addresses);
    out.addresses.emplace();
    ident_.checkAddresses(called_, answering, *out.addresses, shown(addresses));
}

void Binkp::onCallAdr(const Frame& f) {
    identify(f.args, false);
    AddressList& list = *result_->addresses;
    if (list.empty() || !addressListHas(list, *called_)) {
        logMessage(log_, CP_FMT("Странно! Адреса %s нет в списке AKA", called_->text().c_str()));
        ident_.dropList(result_->addresses);
        refuse(Command::Err, "No AKA in common",
               "binkp: вызванного адреса нет среди адресов удалённой стороны"_cp);
        return;
    }
    ident_.identified(list);
    ident_.checkPasswords(result_->password, false, list, [](const std::string&) { return false; });
    const std::optional<std::string>& password = called_->password;
    if (!password || password->empty()) {
        queue(Command::Pwd, "-");
    } else if (remoteChallenge_) {
        queue(Command::Pwd, binkp::cramAnswer(*password, *remoteChallenge_));
    } else if (options_.plainPassword) {
        logText(log_,
                "binkp: удалённая сторона не знает CRAM-MD5, пароль идёт открытым текстом"_cp);
        queue(Command::Pwd, *password);
    } else {
        refuse(Command::Err, "CRAM-MD5 required",
               "binkp: удалённая сторона не знает CRAM-MD5, а открытый пароль запрещён"_cp);
        return;
    }
    state_ = State::CallWaitOk;
}

void Binkp::onOk(const Frame& f) {
    const bool secure = f.args.find("non-secure") == std::string::npos;
    if (called_->password && !called_->password->empty() && !secure)
        logText(log_, "binkp: удалённая сторона не знает нашего пароля (non-secure)"_cp);
    if (ident_.passwordSession()) logText(log_, "Парольная сессия"_cp);
    nrOn_ = remoteNr_;
    state_ = State::Transfer;
}

void Binkp::onAnswAdr(const Frame& f) {
    identify(f.args, true);
    if (result_->addresses->empty()) {
        ident_.dropList(result_->addresses);
        if (ident_.busyRefused() > 0)
            refuse(Command::Bsy, "All AKAs are busy",
                   "binkp: все адреса удалённой стороны заняты другой линией"_cp);
        else
            refuse(Command::Err, "No AKA accepted", "Нет допустимых AKA"_cp);
        return;
    }
    ident_.identified(*result_->addresses);
    state_ = State::AnswWaitPwd;
}

void Binkp::onPwd(const Frame& f) {
    const std::string& sent = f.args;
    const bool cram = binkp::isCramAnswer(sent);
    const bool none = sent.empty() || sent == "-";
    bool plainRefused = false;
    ident_.checkPasswords(result_->password, true, *result_->addresses,
                          [&](const std::string& own) {
                              if (cram)
                                  return sameIgnoringCase(sent, binkp::cramAnswer(own, challenge_));
                              if (none) return false;
                              if (!options_.plainPassword) {
                                  plainRefused = true;
                                  return false;
                              }
                              return sameIgnoringCase(sent, own);
                          });
    if (ident_.violations() && !ident_.violations()->empty()) {
        refuse(Command::Err, "Bad password",
               plainRefused ? "binkp: пароль открытым текстом не принимается, нужен CRAM-MD5"_cp
               : none       ? "binkp: удалённая сторона не назвала пароля, сессия отвергнута"_cp
                      : "binkp: неверный пароль, сессия отвергнута"_cp);
        return;
    }
    if (result_->addresses->empty()) {
        refuse(Command::Err, "No AKA accepted", "Нет допустимых AKA"_cp);
        return;
    }
    if (ident_.passwordSession()) logText(log_, "Парольная сессия"_cp);
    queue(Command::Ok, ident_.passwordSession() ? "secure" : "non-secure");
    nrOn_ = remoteNr_;
    state_ = State::Transfer;
}

// --- handshake

std::string Binkp::newChallenge() {
    if (options_.challenge) return options_.challenge();
    std::random_device device;
    Md5 m;
    const std::uint64_t facts[] = {options_.clock->ms(),
                                   static_cast<std::uint64_t>(options_.clock->now()),
                                   reinterpret_cast<std::uintptr_t>(this), device(), device()};
    m.update(facts, sizeof facts);
    const Md5Digest d = m.finish();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

void Binkp::sendInfo(bool answering) {
    if (answering) {
        challenge_ = newChallenge();
        queue(Command::Nul,
              "OPT CRAM-MD5-" + hexOf(reinterpret_cast<const std::uint8_t*>(challenge_.data()),
                                      challenge_.size()));
    }
    queue(Command::Nul, "SYS " + options_.System);
    queue(Command::Nul, "ZYZ " + options_.SysOp);
    queue(Command::Nul, "LOC " + options_.Place);
    std::string ndl = options_.Speed.empty() ? "115200" : options_.Speed;
    ndl += options_.Flags.empty() ? ",TCP,BINKP" : "," + options_.Flags;
    queue(Command::Nul, "NDL " + ndl);
    if (!options_.Phone.empty()) queue(Command::Nul, "PHN " + options_.Phone);
    const std::time_t now = options_.clock->now();
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S %z", &tm);
    queue(Command::Nul, std::string("TIME ") + when);
    queue(Command::Nul, std::string("VER Kolok!/") + product::kVersion + " binkp/1.0");
    if (options_.nonReliable) queue(Command::Nul, "OPT NR");
    std::string adr;
    const std::vector<FIDOAddress>* own = &options_.Address;
    if (called_ && !called_->addresses.empty()) own = &called_->addresses;
    for (const FIDOAddress& a : *own)
        adr += (adr.empty() ? "" : " ") + addressWord(a);
    queue(Command::Adr, adr);
}

BinkpResult Binkp::handshake(HandshakeResult& out, const QueueEntry* called,
                             std::uint32_t ourFlags) {
    answering_ = called == nullptr;
    called_ = called;
    result_ = &out;
    failed_ = false;
    heardCommand_ = false;
    transfersBegun_ = false;
    backlog_.clear();
    reader_ = binkp::FrameReader{};
    out_.clear();
    outAt_ = 0;
    remoteChallenge_.reset();
    remoteNr_ = nrOn_ = false;
    remoteVersion_ = 10;
    ident_.dropList(out.addresses);
    out.ourFlags = ourFlags;
    out.remoteFlags = 0;
    limit_.startTimer(options_.WaitMailer);
    sendInfo(answering_);
    state_ = answering_ ? State::AnswWaitAdr : State::CallWaitAdr;
    while (state_ != State::Transfer && state_ != State::Closed) {
        const bool up = flush() && pump(100);
        if (state_ == State::Transfer || state_ == State::Closed) break;
        if (!up) {
            ident_.dropList(out.addresses);
            logText(log_, "binkp: связь прервалась во время хэндшейка"_cp);
            state_ = State::Closed;
            return BinkpResult::CarrierLost;
        }
        if (limit_.isTimeOut()) {
            const char* waited = state_ == State::CallWaitAdr || state_ == State::AnswWaitAdr
                                     ? "M_ADR"
                                 : state_ == State::CallWaitOk ? "M_OK"
                                                               : "M_PWD";
            logMessage(log_, CP_FMT("binkp: время хэндшейка истекло, не дождались %s%s", waited,
                                    heardCommand_ ? "" : " (ни одного кадра binkp)"_cp));
            queue(Command::Err, "Timeout");
            drain();
            ident_.dropList(out.addresses);
            state_ = State::Closed;
            return BinkpResult::TimedOut;
        }
    }
    if (state_ == State::Closed) {
        drain();
        ident_.dropList(out.addresses);
        return BinkpResult::Refused;
    }
    flush();
    if (remoteVersion_ > 10 || nrOn_)
        logMessage(log_, CP_FMT("binkp: удалённая сторона binkp/%d.%d%s", remoteVersion_ / 10,
                                remoteVersion_ % 10, nrOn_ ? ", режим NR"_cp : ""));
    return BinkpResult::Done;
}

// --- receiving

void Binkp::beginTransfers(const BinkpInbound& inbound, ResumeBase& resume, ReceiveSink& sink,
                           TransferStats& stats, TransferView& view) {
    inbound_ = inbound;
    if (!inbound_.directory.empty() && inbound_.directory.back() != '/') inbound_.directory += '/';
    resume_ = &resume;
    sink_ = &sink;
    stats_ = &stats;
    rx_ = Rx::Idle;
    remoteEob_ = eobSent_ = false;
    transfersBegun_ = true;
    idle_.startTimer(options_.idleMs);
    view_ = &view;
    for (int d : {kTx, kRx}) {
        TransferProgress& p = progress_[d].emplace(log_, views_[d], stats, false);
        p.setSpeed(port_.actSpeed());
        p.setClock(*options_.clock);
        p.batchStart(true); // both directions start together
        p.batchStart(false);
    }
    moving_[kTx] = moving_[kRx] = false;
    shown_ = -1;
}

// --- progress

void Binkp::takeWindow(int d) {
    if (shown_ == d) return;
    shown_ = d;
    progress_[d]->redraw();
}

void Binkp::showStart(int d, const std::string& name, std::int64_t size,
                      const std::string& finalName, std::int64_t startPos) {
    if (!progress_[d]) return; // no transfers begun
    shown_ = d;
    TransferProgress& p = *progress_[d];
    p.state(d == kTx ? "Передача"_cp : "Прием"_cp, "Ожидаем"_cp);
    p.fileStart(0, "binkp", name, static_cast<long>(size), false, finalName);
    p.progressStart(static_cast<long>(startPos));
    moving_[d] = true;
}

// Every data frame, as the Zmodem transfers show every block. With files moving both ways,
// the window goes to the file of the frame, so that both are seen moving.
void Binkp::showPosition(int d, std::int64_t pos, std::int64_t block) {
    if (!moving_[d]) return;
    takeWindow(d);
    TransferProgress& p = *progress_[d];
    p.position(static_cast<long>(pos));
    p.block(static_cast<long>(block));
    const long cps = p.currentCps(static_cast<long>(pos));
    if (!failed_ && p.belowMinimum(cps, static_cast<long>(options_.minimumCps),
                                   static_cast<long>(options_.checkCpsAfter))) {
        logText(log_,
                d == kTx ? "Hизкий СВС - пеpедача прервана"_cp : "Hизкий СВС - пpием прерван"_cp);
        endWithError("CPS below the minimum");
    }
}

void Binkp::showTotals(int d, std::int64_t bytes, std::int64_t startOffset) {
    if (!moving_[d]) return;
    takeWindow(d);
    progress_[d]->totals(static_cast<long>(bytes), static_cast<long>(startOffset));
    moving_[d] = false;
}

void Binkp::closeReceived(bool complete) {
    if (rx_ == Rx::Idle) return;
    const bool opened = sink_->active();
    const int written = opened ? sink_->stop() : 0;
    if (complete && written == 0) {
        resume_->endReceiveRecover(target_, 0);
        if (inbound_.list) {
            std::fprintf(inbound_.list, "%s\n", target_.finalName.c_str());
            std::fflush(inbound_.list);
        }
        ++stats_->filesReceived;
        showTotals(kRx, rxPos_ - rxStart_, rxStart_);
        queue(Command::Got, binkp::formatFileId(rxFile_));
    } else {
        if (resume_->active()) resume_->endReceiveRecover(target_, -1);
        if (complete) {
            logMessage(log_, CP_FMT("binkp: ошибка записи `%s'", target_.finalName.c_str()));
            queue(Command::Skip, binkp::formatFileId(rxFile_));
        } else if (rxPos_ > 0) {
            logMessage(log_, CP_FMT("binkp: `%s' принят не весь (%lld из %lld)",
                                    target_.finalName.c_str(), static_cast<long long>(rxPos_),
                                    static_cast<long long>(rxFile_.size)));
        }
    }
    moving_[kRx] = false;
    rx_ = Rx::Idle;
}

// A request from the authenticated remote is ours whatever it is called (binkp mailers name
// them freely): it takes the name of our address, which the resume bookkeeping then makes
// unique.
std::string Binkp::requestName(const std::string& name) const {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || !sameIgnoringCase(name.substr(dot), ".req") ||
        options_.Address.empty())
        return name;
    const FIDOAddress& a = options_.Address.front();
    char own[16];
    if (a.point)
        std::snprintf(own, sizeof own, "%08x", static_cast<unsigned>(a.point));
    else
        std::snprintf(own, sizeof own, "%04x%04x", static_cast<unsigned>(a.net),
                      static_cast<unsigned>(a.node));
    return std::string(own) + ".req";
}

void Binkp::acceptFile(const FileOffer& offer) {
    rxFile_ = offer.file;
    getsAsked_ = 0;
    rx_ = Rx::Idle;
    const std::string id = binkp::formatFileId(rxFile_);
    const std::string printable = printableName(rxFile_.name);
    if (inbound_.skipAll) {
        queue(Command::Skip, id);
        return;
    }
    const std::string name = safeReceivedName(rxFile_.name);
    if (name.empty()) {
        logMessage(log_, CP_FMT("Недопустимое имя файла `%s' - не принимаем", printable.c_str()));
        queue(Command::Skip, id);
        return;
    }
    if (name != rxFile_.name)
        logMessage(log_,
                   CP_FMT("Имя файла `%s' заменено на `%s'", printable.c_str(), name.c_str()));
    long long avail = freeSpaceOf(inbound_.directory);
    if (avail >= 0 &&
        (rxFile_.size > LLONG_MAX - kSpaceReserve || avail < rxFile_.size + kSpaceReserve)) {
        logMessage(log_, CP_FMT("Файл `%s' - нет места на диске, осталось %lld, требуется %lld",
                                printable.c_str(), avail, static_cast<long long>(rxFile_.size)));
        queue(Command::Skip, id);
        return;
    }
    target_ = ReceiveTarget{};
    target_.path = inbound_.directory + requestName(name);
    target_.finalName = target_.path;
    target_.size = rxFile_.size;
    target_.time = static_cast<std::int32_t>(rxFile_.time);
    const int r = resume_->startReceiveRecover(target_);
    if (r == 5) { // here already, or a request not for us: the sender is done with it
        queue(Command::Got, id);
        return;
    }
    if (r != 0) {
        queue(Command::Skip, id);
        return;
    }
    MAKEFILEPATH(target_.path);
    long length = 0;
    int e = sink_->start(target_.path, target_.continueFile, false, length);
    if (e == 0 && length > rxFile_.size) { // longer than the file: start again
        static_cast<void>(sink_->stop());
        e = sink_->start(target_.path, false, false, length);
        length = 0;
    }
    if (e != 0) {
        logMessage(log_, CP_FMT("Невозможно открыть файл `%s' - %s", target_.path.c_str(),
                                e == ReceiveSink::kNotAFile ? "не файл"_cp : std::strerror(e)));
        if (resume_->active()) resume_->endReceiveRecover(target_, -1);
        queue(Command::Skip, id);
        return;
    }
    rxStart_ = rxPos_ = target_.continueFile ? length : 0;
    showStart(kRx, target_.finalName, rxFile_.size, "", rxPos_);
    if (rxPos_ > 0)
        logMessage(log_, CP_FMT("binkp: принимаем `%s' с позиции %lld", target_.finalName.c_str(),
                                static_cast<long long>(rxPos_)));
    if (offer.offset != rxPos_) {
        queue(Command::Get, binkp::formatFileOffer({rxFile_, rxPos_}));
        rx_ = Rx::WaitFile;
        return;
    }
    rx_ = Rx::Data;
    if (rxPos_ == rxFile_.size) closeReceived(true);
}

void Binkp::onFile(const Frame& f) {
    const auto offer = binkp::parseFileOffer(f.args);
    if (!offer) {
        logMessage(log_, CP_FMT("binkp: непонятный M_FILE `%s'", shown(f.args).c_str()));
        return;
    }
    if (rx_ != Rx::Idle && offer->file == rxFile_) {
        if (offer->offset == rxPos_) { // the offset we asked for
            rx_ = Rx::Data;
            if (rxPos_ == rxFile_.size) closeReceived(true);
        } else if (++getsAsked_ <= 2) {
            queue(Command::Get, binkp::formatFileOffer({rxFile_, rxPos_}));
            rx_ = Rx::WaitFile;
        } else { // a sender that will not go where we ask: the file waits for another session
            logMessage(log_,
                       CP_FMT("binkp: `%s' не с той позиции - отложен", target_.finalName.c_str()));
            closeReceived(false);
            queue(Command::Skip, binkp::formatFileId(offer->file));
        }
        return;
    }
    closeReceived(false);
    acceptFile(*offer);
}

void Binkp::onData(const Frame& f) {
    if (rx_ != Rx::Data) return; // before the file, or after an M_GET: not ours to keep
    const std::int64_t n = static_cast<std::int64_t>(f.data.size());
    if (rxPos_ + n > rxFile_.size) {
        logMessage(log_, CP_FMT("binkp: `%s' длиннее объявленного", target_.finalName.c_str()));
        closeReceived(false);
        queue(Command::Skip, binkp::formatFileId(rxFile_));
        return;
    }
    if (n > 0 && sink_->handOff(reinterpret_cast<const std::uint8_t*>(f.data.data()),
                                static_cast<int>(n)) != 0) {
        closeReceived(true); // a write failed: reported and skipped
        return;
    }
    rxPos_ += n;
    stats_->bytesReceived += static_cast<unsigned long>(n);
    showPosition(kRx, rxPos_, n);
    if (rxPos_ == rxFile_.size) closeReceived(true);
}

void Binkp::onEob(const Frame&) {
    closeReceived(false);
    remoteEob_ = true;
}

// --- sending

void Binkp::onGot(const Frame& f) {
    const auto id = binkp::parseFileId(f.args);
    if (!id || tx_ == Tx::Idle || !sameFile(*id, txFile_)) return;
    if (tx_ == Tx::Data || tx_ == Tx::WaitGet)
        logMessage(log_, CP_FMT("binkp: `%s' у удалённой стороны уже есть", txFile_.name.c_str()));
    txResult_ = FileSendResult::Sent;
}

void Binkp::onSkip(const Frame& f) {
    const auto id = binkp::parseFileId(f.args);
    if (!id || tx_ == Tx::Idle || !sameFile(*id, txFile_)) return;
    logMessage(log_, CP_FMT("binkp: `%s' отложен удалённой стороной", txFile_.name.c_str()));
    txResult_ = FileSendResult::NotNow;
}

void Binkp::onGet(const Frame& f) {
    const auto offer = binkp::parseFileOffer(f.args);
    if (!offer || tx_ == Tx::Idle || !sameFile(offer->file, txFile_) || offer->offset < 0) return;
    txPos_ = txStart_ = offer->offset;
    if (moving_[kTx]) progress_[kTx]->progressStart(static_cast<long>(txPos_));
    if (txPos_ > 0)
        logMessage(log_, CP_FMT("binkp: передаём `%s' с позиции %lld", txFile_.name.c_str(),
                                static_cast<long long>(txPos_)));
    queue(Command::File, binkp::formatFileOffer({txFile_, txPos_}));
    tx_ = txPos_ < txFile_.size ? Tx::Data : Tx::WaitAck;
}

void Binkp::sendDataBlock() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
        std::min<std::uint32_t>(options_.blockSize, binkp::kMaxBody), txFile_.size - txPos_));
    block_.resize(want + 2);
    const long n = readAt(txFd_.get(), block_.data() + 2, want, static_cast<std::uint64_t>(txPos_));
    if (n <= 0) {
        logMessage(log_, CP_FMT("binkp: невозможно прочитать `%s' - %s", txFile_.name.c_str(),
                                n < 0 ? errorText(errno).c_str() : "файл укоротился"_cp));
        txResult_ = FileSendResult::Failed;
        return;
    }
    binkp::dataHeader(static_cast<std::size_t>(n), block_.data());
    out_.append(reinterpret_cast<const char*>(block_.data()), static_cast<std::size_t>(n) + 2);
    txPos_ += n;
    showPosition(kTx, txPos_, n);
    if (txPos_ >= txFile_.size) tx_ = Tx::WaitAck;
}

bool Binkp::idleOver() {
    if (!idle_.isTimeOut()) return false;
    logMessage(log_, CP_FMT("binkp: удалённая сторона молчит %u с",
                            static_cast<unsigned>(options_.idleMs / 1000)));
    failed_ = true;
    return true;
}

bool Binkp::step(bool busy) {
    if (failed_) return false;
    if (!flush() || !pump(busy ? 0 : 100)) {
        logText(log_, "binkp: связь прервалась"_cp);
        failed_ = true;
        return false;
    }
    if (!failed_ && options_.timeOver && options_.timeOver()) endWithError("session time limit");
    if (!failed_) operatorKeys();
    return !failed_ && !idleOver();
}

// The transfers end on our side: the remote hears why before the line is dropped.
void Binkp::endWithError(const char* why) {
    queue(Command::Err, why);
    flush();
    failed_ = true;
}

// Esc ends the session (the remote hears why); Alt-S puts off the file being received.
void Binkp::operatorKeys() {
    const int k = view_->keyCheck(rx_ != Rx::Idle ? 2 : 1);
    if (k == 27) {
        logText(log_, "binkp: прервано по Esc"_cp);
        endWithError("aborted by the operator");
    } else if (k == 's' && rx_ != Rx::Idle) {
        const FileId file = rxFile_;
        logMessage(log_, CP_FMT("binkp: `%s' отложен по Alt-S", file.name.c_str()));
        closeReceived(false);
        queue(Command::Skip, binkp::formatFileId(file));
    }
}

FileSendResult Binkp::sendFile(const std::string& path, const std::string& sendAs) {
    if (failed_ || state_ != State::Transfer) return FileSendResult::Failed;
    std::int64_t size = 0;
    std::time_t mtime = 0;
    txFd_.reset(openForReading(path, size, mtime));
    if (!txFd_.valid()) {
        logMessage(log_,
                   CP_FMT("Hевозможно откpыть `%s' - %s", path.c_str(), errorText(errno).c_str()));
        return FileSendResult::Sent;
    }
    // The name as the Zmodem sender gives it: its last part, in lower case.
    std::string name = sendAs.substr(sendAs.find_last_of("/\\:") + 1);
    if (name.size() > kMaxSentName) name.resize(kMaxSentName);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    txFile_ = FileId{name, size, static_cast<std::int64_t>(mtime)};
    txPos_ = txStart_ = 0;
    txResult_.reset();
    showStart(kTx, path, size, name == baseName(path) ? std::string() : name, 0);
    if (nrOn_) {
        queue(Command::File, binkp::formatFileOffer({txFile_, -1}));
        tx_ = Tx::WaitGet;
    } else {
        queue(Command::File, binkp::formatFileOffer({txFile_, 0}));
        tx_ = size > 0 ? Tx::Data : Tx::WaitAck;
    }
    while (!txResult_) {
        const bool sending = tx_ == Tx::Data;
        if (sending && pending() < 2 * options_.blockSize) sendDataBlock();
        if (txResult_) break;
        if (!step(sending)) {
            txResult_ = FileSendResult::Failed;
            break;
        }
    }
    const FileSendResult result = *txResult_;
    if (result == FileSendResult::Sent) {
        ++stats_->filesSent;
        stats_->bytesSent += static_cast<unsigned long>(txFile_.size - txStart_);
        showTotals(kTx, txFile_.size - txStart_, txStart_);
    }
    moving_[kTx] = false;
    txFd_.reset();
    tx_ = Tx::Idle;
    return result;
}

bool Binkp::receiveAll() {
    while (!remoteEob_)
        if (!step(false)) return false;
    return true;
}

bool Binkp::finish() {
    if (failed_) return false;
    if (!eobSent_) {
        queue(Command::Eob, "");
        eobSent_ = true;
    }
    while (!remoteEob_ || rx_ != Rx::Idle)
        if (!step(false)) return false;
    drain();
    return true;
}

void Binkp::endTransfers() {
    if (sink_ && rx_ != Rx::Idle) closeReceived(false);
    moving_[kTx] = moving_[kRx] = false;
    shown_ = -1;
    txFd_.reset();
    tx_ = Tx::Idle;
    transfersBegun_ = false;
    backlog_.clear();
}

} // namespace kolok
