#include "session/emsi_item.h"

#include <strings.h>

#include "core/log.h"
#include "mailflow/session_flags.h"
#include "platform/cp866.h"
#include "session/emsi_packet.h"

namespace kolok {

int emsiGetItem(std::string_view text, std::size_t& pos, char open, char close, std::string& item,
                Log* debug, bool secret, bool decode, bool* closedOut) {
    item.clear();
    if (closedOut) *closedOut = false;
    if (pos >= text.size()) {
        if (debug) logMessage(*debug, "%s", "EMSIItem: Все, конец."_cp);
        return ItemEnd;
    }
    if (text[pos] != open) {
        if (debug) // what stands where a password item was expected is not shown
            logMessage(*debug,
                       CP_FMT("EMSIItem: Ожидалось `%c' в начале `%.*s'", open,
                              secret ? 0 : static_cast<int>(text.size() - pos), text.data() + pos));
        return ItemNotOpen;
    }
    std::size_t i = pos + 1;
    bool closed = false;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == static_cast<unsigned char>(close)) {
            if (i + 1 < text.size() && text[i + 1] == close) { // doubled: one close character
                item += close;
                i += 2;
                continue;
            }
            ++i;
            closed = true;
            break;
        }
        if (c != '\\') {
            item += static_cast<char>(c);
            ++i;
            continue;
        }
        // An escape: up to two hexadecimal digits.
        std::size_t start = i++;
        int value = 0, digits = 0;
        while (digits < 2 && i < text.size()) {
            int d = emsiHexDigit(static_cast<std::uint8_t>(text[i]));
            if (d < 0) break;
            value = value * 16 + d;
            ++digits;
            ++i;
        }
        if (!decode) {
            item.append(text.substr(start, i - start));
            if (digits < 2 && i < text.size()) item += text[i++];
            continue;
        }
        if (digits) item += static_cast<char>(value);
        if (digits < 2 && i < text.size()) item += text[i++]; // the ending character as it is
    }
    if (!closed && item.empty()) {
        pos = i;
        if (debug) logMessage(*debug, "%s", "EMSIItem: *item==NULL"_cp);
        return ItemEnd;
    }
    pos = i;
    if (closedOut) *closedOut = closed;
    if (debug)
        logMessage(*debug, CP_FMT("EMSIItem: нашли `%s' в %c%c, rc=%d", secret ? "" : item.c_str(),
                                  open, close, ItemRead));
    return ItemRead;
}

std::string emsiHidePassword(std::string_view packet) {
    // Find "{EMSI}{" without regard to case or the eighth bit, as the parser reads it.
    std::string plain(packet);
    for (char& c : plain)
        c = static_cast<char>(c & 0x7F);
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 7 <= plain.size(); ++i)
        if (strncasecmp(plain.data() + i, "{EMSI}{", 7) == 0) {
            at = i;
            break;
        }
    if (at == std::string::npos) return std::string(packet);
    std::size_t pos = at + 6; // the addresses item
    std::string item;
    if (emsiGetItem(plain, pos, '{', '}', item) != ItemRead) return std::string(packet);
    // The second braced item, even when something stands before it.
    std::size_t open = plain.find('{', pos), end = open;
    if (open == std::string::npos) return std::string(packet);
    bool closed = false;
    emsiGetItem(plain, end, '{', '}', item, nullptr, true, true, &closed);
    std::string out(packet.substr(0, open + 1));
    if (closed) out += '}';
    out.append(packet.substr(end));
    return out;
}

namespace {

template <std::size_t N>
EmsiWords splitWords(std::string_view item, const std::pair<const char*, std::uint32_t> (&known)[N],
                     bool protocols) {
    EmsiWords w;
    std::size_t start = 0;
    while (start <= item.size()) {
        std::size_t comma = item.find(',', start);
        if (comma == std::string_view::npos) comma = item.size();
        std::string word(item.substr(start, comma - start));
        start = comma + 1;
        if (word.empty()) continue;
        bool found = false;
        for (auto& [name, bit] : known)
            if (strcasecmp(word.c_str(), name) == 0) {
                w.flags |= bit;
                found = true;
                break;
            }
        if (!found && protocols && strcasecmp(word.c_str(), "BBS") == 0) {
            w.bbs = true;
            found = true;
        }
        if (!found) w.unknown.push_back(word);
    }
    return w;
}

} // namespace

EmsiWords emsiLinkWords(std::string_view item) {
    using F = SessionFlags;
    static const std::pair<const char*, std::uint32_t> known[] = {
        {"8N1", 0},      {"PUA", F::PUA}, {"PUP", F::PUP}, {"NPU", F::NPU},
        {"HAT", F::HAT}, {"HXT", F::HXT}, {"HRQ", F::HRQ}};
    return splitWords(item, known, false);
}

EmsiWords emsiProtocolWords(std::string_view item) {
    using F = SessionFlags;
    static const std::pair<const char*, std::uint32_t> known[] = {
        {"ZMO", F::ZMO}, {"ZAP", F::ZAP}, {"DZA", F::DZA}, {"JAN", F::JAN}, {"NCP", F::NCP},
        {"NRQ", F::NRQ}, {"ARC", F::ARC}, {"XMA", F::XMA}, {"FNC", F::FNC}, {"HYD", F::HYD}};
    return splitWords(item, known, true);
}

} // namespace kolok
