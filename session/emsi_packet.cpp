#include "session/emsi_packet.h"

#include <cstdio>

#include "mailflow/session_flags.h"

namespace kolok {

int emsiHexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::uint16_t emsiCrc16(std::string_view text) {
    std::uint16_t crc = 0;
    for (char ch : text) {
        crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(ch) << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string emsiCrcText(std::string_view text) {
    char out[8];
    std::snprintf(out, sizeof out, "%04X", emsiCrc16(text));
    return out;
}

const char* emsiPacketName(int code) {
    static const char* const names[] = {"EMSI_REQ", "EMSI_INQ", "EMSI_DAT",
                                        "EMSI_HBT", "EMSI_ACK", "EMSI_NAK"};
    return code >= 0 && code <= 5 ? names[code] : "EMSI_???";
}

std::string emsiControlPacket(int code) {
    std::string name = emsiPacketName(code);
    return "**" + name + emsiCrcText(name) + "\r";
}

PacketDetector::PacketDetector() {
    for (int code : {EMSI_REQ, EMSI_INQ, EMSI_HBT, EMSI_ACK, EMSI_NAK}) {
        std::string name = emsiPacketName(code);
        matchers_.emplace_back(name + emsiCrcText(name), static_cast<std::uint32_t>(code));
    }
    matchers_.emplace_back(std::string("EMSI_DAT"), static_cast<std::uint32_t>(EMSI_DAT));
}

int PacketDetector::feed(std::uint8_t c) {
    const int i = feedPairs(matchers_, c);
    return i < 0 ? EMSI_NONE
                 : static_cast<int>(matchers_[static_cast<std::size_t>(i)].process().number);
}

void PacketDetector::reset() {
    for (Pair& m : matchers_)
        m.reset();
}

DatBodyReader::DatBodyReader() : packet_(80, 10) {
    packet_.putString("EMSI_DAT");
}

DatBodyReader::State DatBodyReader::feed(std::uint8_t c) {
    switch (state_) {
    case Length: {
        int v = emsiHexDigit(c);
        packet_.putInto(c);
        ++digits_;
        if (v < 0) return state_ = BadLength;
        length_ = length_ << 4 | static_cast<std::uint32_t>(v);
        if (digits_ == 4) {
            expected_ = length_ + 4;
            state_ = Body;
        }
        return state_;
    }
    case Body:
        packet_.putInto(c);
        if (++received_ == expected_) state_ = Complete;
        return state_;
    default:
        return state_;
    }
}

bool DatBodyReader::checkCrc(std::string& receivedCrc, std::string& computedCrc) {
    if (state_ != Complete) return false;
    std::string_view all = packet_.view();
    receivedCrc = std::string(all.substr(all.size() - 4));
    computedCrc = emsiCrcText(all.substr(0, all.size() - 4));
    for (int i = 0; i < 4; ++i) {
        int a = emsiHexDigit(static_cast<std::uint8_t>(receivedCrc[i]));
        if (a < 0 || a != emsiHexDigit(static_cast<std::uint8_t>(computedCrc[i]))) return false;
    }
    for (int i = 0; i < 4; ++i)
        packet_.shorten();
    return true;
}

std::string emsiLinkPart(std::uint32_t flags) {
    using F = SessionFlags;
    std::string s = "8N1";
    static const std::pair<std::uint32_t, const char*> words[] = {
        {F::PUA, ",PUA"}, {F::PUP, ",PUP"}, {F::NPU, ",NPU"},
        {F::HAT, ",HAT"}, {F::HXT, ",HXT"}, {F::HRQ, ",HRQ"}};
    for (auto& [bit, word] : words)
        if (flags & bit) s += word;
    return s;
}

std::string emsiProtocolPart(std::uint32_t flags, bool humanCaller) {
    using F = SessionFlags;
    std::string s;
    static const std::pair<std::uint32_t, const char*> protocols[] = {
        {F::HYD, "HYD,"}, {F::JAN, "JAN,"}, {F::DZA, "DZA,"},
        {F::ZAP, "ZAP,"}, {F::ZMO, "ZMO,"}, {F::NCP, "NCP,"}};
    for (auto& [bit, word] : protocols)
        if (flags & bit) s += word;
    if (humanCaller) s += "BBS,";
    if (!s.empty()) s.pop_back();
    static const std::pair<std::uint32_t, const char*> options[] = {
        {F::NRQ, ",NRQ"}, {F::ARC, ",ARC"}, {F::XMA, ",XMA"}, {F::FNC, ",FNC"}};
    for (auto& [bit, word] : options)
        if (flags & bit) s += word;
    return s;
}

namespace {
std::string lowerHex(std::uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "%lx", static_cast<unsigned long>(v));
    return out;
}
} // namespace

Buffer emsiBuildDatPacket(const DatContent& c) {
    Buffer b(320, 80);
    b.putString("**EMSI_DAT----{EMSI}{");
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
        if (i) b.putInto(' ');
        b.putEMSI(c.addresses[i]);
    }
    b.putString("}{");
    b.putEMSI(c.password);
    b.putString("}{");
    b.putString(emsiLinkPart(c.flags));
    b.putString("}{");
    b.putString(emsiProtocolPart(c.flags, c.humanCaller));
    b.putString("}{FE}");
    for (const std::string* t : {&c.name, &c.version, &c.serial}) {
        b.putInto('{');
        b.putEMSI(*t);
        b.putInto('}');
    }
    b.putString("{TRX#}{[");
    b.putEMSI(lowerHex(c.trx));
    b.putString("]}{TRAF}{");
    b.putEMSI(lowerHex(c.mail) + " " + lowerHex(c.files));
    b.putString("}{MOH#}{[");
    b.putEMSI(lowerHex(c.mail + c.files));
    b.putString("]}");
    if (!c.greeting.empty()) {
        b.putString("{YooHoo!}{[");
        b.putEMSI(c.greeting);
        b.putString("]}");
    }
    b.putString("{IDENT}{");
    for (const std::string* t : {&c.system, &c.place, &c.sysop, &c.phone, &c.speed, &c.nodeFlags}) {
        b.putInto('[');
        b.putEMSI(*t);
        b.putInto(']');
    }
    b.putInto('}');
    char len[8];
    std::snprintf(len, sizeof len, "%04X", (b.length() - 14) & 0xFFFFu);
    b.overwrite(10, len);
    std::string crc = emsiCrcText(b.view().substr(2));
    b.putString(crc);
    b.putInto('\r');
    return b;
}

} // namespace kolok
