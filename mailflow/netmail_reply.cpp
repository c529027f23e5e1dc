/*
 * Composes a netmail answer as a complete packet in memory and stores it in the destination's
 * outbound file. writeReply finds the path and takes the time once, buildPacket lays down the
 * packet header and one message header, and messageText adds the control lines, body, optional
 * limits table with policy text, and closing lines. Zero bytes are kept out of the variable texts,
 * because a zero ends a field or the message. Apart from the log and the file, the result depends
 * on the options, the connect speed and the arguments.
 */
#include "mailflow/netmail_reply.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/settings.h"
#include "mailflow/outbound_files.h"
#include "platform/cp866.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace kolok {

namespace {

// Low byte first whatever the machine's own order: 0x0100 becomes the bytes 00 01. Bits above the
// sixteenth are dropped, so a caller that needs a ceiling must apply it first.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// A text with its terminating zero; stops at an embedded zero and keeps at most limit - 1
// characters, so that the field cannot run into the next one.
void putZ(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t n = text.find('\0');
    if (n == std::string_view::npos) n = text.size();
    if (n > limit - 1) n = limit - 1;
    out.append(text.substr(0, n));
    out += '\0';
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    char buf[512];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the length the full text would have had, so a text over 511 characters is
    // cut to what the buffer really holds.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Zone, net and node: the form INTL lines carry (points go into FMPT and TOPT).
std::string text3d(const FIDOAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
}

// Both forms are eight characters wide for values up to seven digits, which keeps the table
// aligned; the time column does the same with nine.
std::string sizeColumn(std::uint32_t kb) {
    return kb ? printed("%7luk", (unsigned long)kb) : "  <None>";
}
std::string timeColumn(std::uint32_t min) {
    return min ? printed("%5lu min", (unsigned long)min) : "   <None>";
}
// Rounds to the nearest unit: 1535 bytes give 1 and 1536 give 2. Testing the remainder avoids
// adding 512 first, which could overflow near the top of the range. Fewer than 512 bytes round to
// 0 and print as <None>.
std::uint32_t roundedKb(std::uint32_t bytes) {
    return bytes / 1024 + (bytes % 1024 >= 512 ? 1 : 0);
}
// 89 seconds give 1 minute and 90 give 2.
std::uint32_t roundedMin(std::uint32_t secs) {
    return secs / 60 + (secs % 60 >= 30 ? 1 : 0);
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

ReplyOptions replyOptions(const Settings& settings) {
    ReplyOptions o;
    // Without a default address the origin keeps its initial value.
    if (const FIDOAddress* a = settings.defaultAddress()) o.origin = *a;
    o.systemName = settings.emsi.System;
    o.policy = settings.freq.Policy.value_or("");
    return o;
}

ReplyWriter::ReplyWriter(Log& log, const Outbound& outbound, ReplyOptions options)
    : log_(log), outbound_(outbound), options_(std::move(options)) {}

std::string ReplyWriter::limitsTable(const ReplyLimits& l, const FIDOAddress& destination) {
    std::string t =
        printed("\r\nThe following limits are active for %s\r\n", destination.text().c_str());
    t += printed("\r\n%7s %6c%s%15c%s", "", ' ', "Limit", ' ', "Used");
    t += printed("\r\n%-7s %-8s %-9s %-8s %-9s", "", "  Size", "   Time", "  Size", "   Time");
    t += printed("\r\n%-7s %-8s %-9s %-8s %-9s", "", "--------", "---------", "--------",
                 "---------");
    auto row = [&t](const char* name, std::uint32_t size, std::uint32_t time, std::uint32_t bytes,
                    std::uint32_t secs) {
        std::string cols = sizeColumn(size) + " " + timeColumn(time) + " " +
                           sizeColumn(roundedKb(bytes)) + " " + timeColumn(roundedMin(secs));
        t += printed("\r\n%-7s %s", name, cols.c_str());
    };
    // No usage is passed for the session, so its two Used columns read <None>.
    row("Session", l.sessionSize, l.sessionTime, 0, 0);
    row("Day", l.daySize, l.dayTime, l.dayBytes, l.daySeconds);
    row("Week", l.weekSize, l.weekTime, l.weekBytes, l.weekSeconds);
    row("Month", l.monthSize, l.monthTime, l.monthBytes, l.monthSeconds);
    t += "\r\n\r\n";
    return t;
}

std::string ReplyWriter::policyText() const {
    std::string out;
    if (options_.policy.empty()) return out;
    std::ifstream in(options_.policy, std::ios::binary);
    // A policy file that cannot be opened is left out silently and the reply still goes.
    if (!in) return out;
    std::string line;
    // The size is tested before each line, so the last one read may pass the limit; the resize
    // after the loop cuts the excess.
    while (out.size() < kPolicyTextLimit && std::getline(in, line)) {
        // The file is read in binary mode, so a CR LF ending leaves its CR here; removing it lets
        // both kinds of line end come out as one CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        out += line;
        out += "\r\n";
    }
    if (out.size() > kPolicyTextLimit) out.resize(kPolicyTextLimit);
    return out;
}

std::string ReplyWriter::messageText(const ReplyLimits* limits, const FIDOAddress& destination,
                                     std::string_view body, std::time_t when) const {
    const FIDOAddress& origin = options_.origin;
    const std::string originText = origin.text();
    std::string t;
    // The byte 1 at the start marks a control line. INTL names the destination before the origin.
    t += "\x01INTL " + text3d(destination) + " " + text3d(origin) + "\r\n";
    if (origin.point)
        t += printed("\x01"
                     "FMPT %u\r\n",
                     (unsigned)origin.point);
    if (destination.point) t += printed("\x01TOPT %u\r\n", (unsigned)destination.point);
    t += printed("\x01MSGID: %s %08lx\r\n", originText.c_str(),
                 static_cast<unsigned long>(static_cast<std::uint32_t>(when)));
    t += "\x01PID: " + options_.productTitle + "\r\n";
    t += "\r\n";
    for (char c : body)
        if (c != '\0') t += c; // a zero would end the text early
    if (limits) {
        t += "\r\n";
        t += limitsTable(*limits, destination);
        t += policyText();
    }
    t += "\r\n\r\n--- " + options_.productTitle + " " + options_.versionText + "/" +
         options_.serialText + "\r\n";
    const std::string prefix = " * Origin: ";
    // Everything on the line but the system name: the prefix's 11 characters, the space and
    // opening bracket, the address and the closing bracket. A 10-character address gives 24, and
    // the name gets what is left of the limit. Only the name is shortened, so the address stays
    // whole.
    const std::size_t fixed = prefix.size() + 2 + originText.size() + 1;
    std::string name = options_.systemName;
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    if (fixed + name.size() > kOriginLineLimit)
        name.resize(fixed < kOriginLineLimit ? kOriginLineLimit - fixed : 0);
    t += prefix + name + " (" + originText + ")\r\n";
    return t;
}

std::string ReplyWriter::buildPacket(ReplyKind kind, const ReplyLimits* limits,
                                     const char* password, std::string_view sysopName,
                                     const FIDOAddress& destination, std::string_view body,
                                     std::time_t when) const {
    const FIDOAddress& o = options_.origin;
    const FIDOAddress& d = destination;
    std::tm tm{};
    localtime_r(&when, &tm);

    std::string p;
    p.reserve(kPacketHeaderSize + 256 + body.size());
    // The header has no field names or separators, so the order and width of these appends are the
    // format itself; moving or widening one shifts everything after it.
    put16(p, o.node);
    put16(p, d.node);
    put16(p, static_cast<unsigned>(tm.tm_year + 1900));
    put16(p, static_cast<unsigned>(tm.tm_mon)); // 0-11
    put16(p, static_cast<unsigned>(tm.tm_mday));
    put16(p, static_cast<unsigned>(tm.tm_hour));
    put16(p, static_cast<unsigned>(tm.tm_min));
    put16(p, static_cast<unsigned>(tm.tm_sec));
    // Clamped, since put16 would keep only the low bits: 115200 would be stored as 49664.
    put16(p, connectSpeed_ > 0xFFFF ? 0xFFFF : connectSpeed_);
    put16(p, 2); // packet type
    put16(p, o.net);
    put16(p, d.net);
    p += static_cast<char>(0xFE); // product code
    p += static_cast<char>(1);    // revision
    // Starts as zeros, so a short or null password is padded. One that fills the field has no
    // terminating zero, and a longer one is cut.
    char pw[kPacketPasswordSize] = {};
    if (password) std::memcpy(pw, password, strnlen(password, kPacketPasswordSize));
    p.append(pw, kPacketPasswordSize);
    put16(p, o.zone);
    put16(p, d.zone);
    p.append(6, '\0');
    put16(p, 1); // capability word: type 2+
    // The zones are stored a second time, now followed by the points, which the first part of the
    // header does not carry.
    put16(p, o.zone);
    put16(p, d.zone);
    put16(p, o.point);
    put16(p, d.point);
    p.append(4, '\0');

    put16(p, 2); // packed message
    put16(p, o.node);
    put16(p, d.node);
    put16(p, o.net);
    put16(p, d.net);
    put16(p, 0x0100); // attribute
    put16(p, 0);      // cost
    // The result, such as "05 Mar 24  13:07:09", has 19 characters and fills the 20-byte field
    // with its zero. The year is counted from 1900, so 124 % 100 gives 24.
    std::string date = printed("%02d %3s %02d  %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon % 12],
                               tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    putZ(p, date, 20);
    putZ(p, sysopName, kMessageToLimit);
    const bool security = kind == ReplyKind::Security;
    putZ(p, security ? "Kolok! Security Processor" : "Kolok! FREQ Processor", kMessageToLimit);
    putZ(p, security ? "Password violation" : "Reply to Your FREQ", 72);
    p += messageText(limits, destination, body, when);
    // The first zero ends the message text; the other two form the zero word that stands where
    // another message would begin.
    p.append(3, '\0'); // end of text, end of packet
    return p;
}

int ReplyWriter::writeReply(ReplyKind kind, const ReplyLimits* limits, const char* password,
                            std::string_view sysopName, const FIDOAddress& destination,
                            std::string_view body) const {
    const std::optional<std::string> file = outbound_.filePath(destination, "rut");
    // An address without an outbound path gets no reply, and this does not count as a failure.
    if (!file) return 0;
    const std::string& path = *file;
    createDirectoriesFor(path); // a point's directory may not exist yet; fopen reports a failure
    // Read once and passed down, so the packet header, message date and MSGID carry the same
    // moment.
    const std::time_t when = options_.now ? options_.now() : std::time(nullptr);
    const std::string packet =
        buildPacket(kind, limits, password, sysopName, destination, body, when);

    UniqueFile f(fopenForWriting(path, true, "wb"));
    if (!f) {
        logMessage(log_,
                   CP_FMT("Hевозможно откpыть `%s' - %s", path.c_str(), errorText(errno).c_str()));
        return 1;
    }
    bool ok = std::fwrite(packet.data(), 1, packet.size(), f.get()) == packet.size();
    int err = errno;
    // Buffered data may reach the disk only at closing, so a failed close counts as a failed
    // write. If the write had already failed, its error is kept.
    if (f.reset() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        logMessage(log_,
                   CP_FMT("Hевозможно записать в `%s' - %s", path.c_str(), errorText(err).c_str()));
        // A cut packet would reach the remote as a damaged one: remove it.
        std::remove(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace kolok
