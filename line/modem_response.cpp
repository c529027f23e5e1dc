#include "line/modem_response.h"

#include <cctype>
#include <cstdio>

#include "core/helpers.h"

namespace kolok {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && BEGIN(b, a);
}

// The decimal number at the start of text, saturating instead of overflowing.
std::uint32_t leadingNumber(std::string_view text) {
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(v);
}

} // namespace

bool ResponseCollector::add(std::uint8_t b) {
    if (complete()) return false;
    if (b == '\r' || b == '\n') ++lineEnds_;
    if (b != '\n') {
        if (text_.size() >= kLimit) {
            overflow_ = true;
        } else if (b == '\r') {
            text_ += '|';
        } else if (b == 0 || (b >= 0x20 && b <= 0x7F)) {
            text_ += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(b));
            text_ += hex;
        }
    }
    return !complete();
}

std::string trimResponse(std::string_view collected) {
    std::string_view t = collected.substr(0, collected.find('\0'));
    std::size_t b = t.find_first_not_of('|');
    if (b == std::string_view::npos) return {};
    std::size_t e = t.find_last_not_of('|');
    return std::string(t.substr(b, e - b + 1));
}

bool isAcceptedReply(std::string_view trimmed) {
    for (const char* ok : {"OK", "RING", "NO CARRIER", "NO CONNECT"})
        if (equalNoCase(trimmed, ok)) return true;
    return false;
}

int specialConnectIndex(std::string_view trimmed, const std::vector<Pair>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].matchesText(trimmed)) return static_cast<int>(i);
    return -1;
}

ConnectVerdict judgeResponse(std::string_view trimmed, int mode,
                             const std::vector<std::string>& corrections) {
    ConnectVerdict v;
    for (const char* word : {"No Carrier", "Busy", "Error", "Voice", "No Answer", "No Connect"})
        if (equalNoCase(trimmed, word)) {
            v.result = ConnectResult::NoConnect;
            return v;
        }
    if (mode != 0 && equalNoCase(trimmed, "Ring")) {
        v.result = ConnectResult::Ring;
    } else if (BEGIN("No Dial", trimmed) || BEGIN("No Prompt", trimmed)) {
        v.result = ConnectResult::Ring;
    } else if (BEGIN("Connect", trimmed)) {
        v.result = ConnectResult::Connected;
        // The speed starts at the ninth character: CONNECT 14400/ARQ.
        std::string_view rest = trimmed.size() > 8 ? trimmed.substr(8) : std::string_view();
        v.speed = BEGIN("Fast", rest) ? 19200 : leadingNumber(rest);
        if (v.speed == 0) v.speed = 300;
        for (const std::string& c : corrections)
            if (INCLUDESTR(trimmed, c)) v.correction = true;
    }
    return v;
}

} // namespace kolok
