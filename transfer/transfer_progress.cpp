#include "transfer/transfer_progress.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/file_kind.h"
#include "core/helpers.h"
#include "platform/clock.h"
#include "platform/cp866.h"

namespace kolok {

namespace {

std::string baseNameOf(const std::string& path) {
    std::size_t p = path.find_last_of(":\\/");
    return p == std::string::npos ? path : path.substr(p + 1);
}

} // namespace

std::string TransferProgress::minutesSeconds(long seconds) {
    return MAKETIME(seconds);
}

std::string TransferProgress::startLine(const std::string& label, bool ascii,
                                        const std::string& name, const std::string& finalName,
                                        const char* variantName, int crcWidth, long size,
                                        std::uint32_t speed) {
    long est = speed ? static_cast<long>(static_cast<long long>(size) * 10 / speed) : 0;
    const std::string& kindOf = finalName.empty() ? name : finalName;
    const std::string variant =
        crcWidth ? std::string(variantName) + "-" + std::to_string(crcWidth) : variantName;
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s%s %s%s%s, %s, %lub, %02ld:%02d, %s", label.c_str(),
                  ascii ? " Ascii" : "", baseNameOf(name).c_str(), finalName.empty() ? "" : " -> ",
                  finalName.c_str(), variant.c_str(), static_cast<unsigned long>(size), est / 60,
                  static_cast<int>(est % 60), MSGOFFILETYPE(kindOf));
    return buf;
}

std::string TransferProgress::totalsLine(long seconds, long bytes, long startOffset, long cps,
                                         long efficiency) {
    char buf[256];
    if (startOffset == 0)
        std::snprintf(buf, sizeof buf,
                      CP_FMT("Итого %02lu:%02d, %ld байтов, %ld СВС %ld%%",
                             static_cast<unsigned long>(seconds / 60),
                             static_cast<int>(seconds % 60), bytes, cps, efficiency));
    else
        std::snprintf(buf, sizeof buf,
                      CP_FMT("Итого %02lu:%02d, %ld байтов с %lu, %ld СВС %ld%%",
                             static_cast<unsigned long>(seconds / 60),
                             static_cast<int>(seconds % 60), bytes,
                             static_cast<unsigned long>(startOffset), cps, efficiency));
    return buf;
}

void TransferProgress::open() {
    if (view_.isOpen()) {
        logMessage(log_, "%s", "infoDisplayStart - окно уже открыто!"_cp);
        return;
    }
    view_.open();
    view_.state("  Hачало"_cp, "Ожидаю..."_cp);
}

void TransferProgress::close() {
    view_.close();
}

void TransferProgress::state(const std::string& label, const std::string& text) {
    label_ = label;
    stateText_ = text;
    view_.state(label, text);
}

void TransferProgress::redraw() {
    view_.state(label_, stateText_);
    view_.file(name_, size_);
    view_.block(block_);
    position(position_);
}

void TransferProgress::fileStart(int crcWidth, const char* variantName, const std::string& name,
                                 long size, bool ascii, const std::string& finalName) {
    size_ = size;
    block_ = position_ = 0;
    name_ = finalName.empty() ? baseNameOf(name) : finalName;
    logMessage(
        log_, "%s",
        startLine(label_, ascii, name, finalName, variantName, crcWidth, size, speed_).c_str());
    view_.file(name_, size);
}

void TransferProgress::block(long n) {
    block_ = n;
    view_.block(n);
}

void TransferProgress::position(long p) {
    position_ = p;
    view_.position(p, size_ > 0 ? static_cast<long>(static_cast<long long>(p) * 100 / size_) : 0);
}

void TransferProgress::errors(int n) {
    view_.errors(n);
}

void TransferProgress::progressStart(long p) {
    startMs_ = clock_->ms();
    startPos_ = p;
    position(p);
}

long TransferProgress::elapsed() const {
    long e = static_cast<long>((clock_->ms() - startMs_) / 1000);
    return e < 1 ? 1 : e;
}

long TransferProgress::currentCps(long p) {
    long e = elapsed();
    long cps = (p - startPos_) / e;
    view_.cps(cps, efficiency(cps));
    long rest = size_ - p;
    long remaining = cps ? rest / cps : (speed_ >= 10 ? rest / static_cast<long>(speed_ / 10) : 0);
    view_.times(minutesSeconds(e), minutesSeconds(remaining));
    return cps;
}

void TransferProgress::totals(long bytes, long startOffset) {
    long e = elapsed();
    long cps = bytes / e;
    logMessage(log_, "%s", totalsLine(e, bytes, startOffset, cps, efficiency(cps)).c_str());
    view_.cps(cps, efficiency(cps));
    stateText_ = "Конец, 100%"_cp;
    view_.state(label_, stateText_);
    if (!terminalMode_) {
        auto since = [this](std::uint64_t t) {
            long s = static_cast<long>((clock_->ms() - t) / 1000);
            return s < 1 ? 1L : s;
        };
        long rc = static_cast<long>(stats_.bytesReceived) / since(recvStartMs_);
        long sc = static_cast<long>(stats_.bytesSent) / since(sendStartMs_);
        view_.sessionTotals(true, stats_.filesReceived, stats_.bytesReceived, rc, efficiency(rc));
        view_.sessionTotals(false, stats_.filesSent, stats_.bytesSent, sc, efficiency(sc));
    }
}

void TransferProgress::batchStart(bool receiving) {
    (receiving ? recvStartMs_ : sendStartMs_) = clock_->ms();
}

} // namespace kolok
