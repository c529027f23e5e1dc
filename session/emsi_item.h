// Items of an EMSI_DAT body: "{...}" items and the "[...]" sub-items of {IDENT}, with their
// escapes, and the code words of the link and protocol items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolok {

class Log;

enum EmsiItemResult : int {
    ItemRead = 0,    // an item was read (possibly empty)
    ItemEnd = 1,     // nothing left (end of text, or an unterminated empty item)
    ItemNotOpen = 2, // the next character is not the open character; pos is not moved
};

// Reads the item that starts at pos. Inside it a doubled close character stands for one,
// "\" and two hexadecimal digits for that byte, "\" and another character for that character
// (after the byte of a single digit read before it). An item cut by the end of the text is
// taken when it holds something. With decode off escapes are kept as they are (doubled close
// characters are still made single), for an item whose sub-items are decoded later.
// debug: where the "EMSIItem:" lines go (none: not logged); secret: the item is shown empty.
int emsiGetItem(std::string_view text, std::size_t& pos, char open, char close, std::string& item,
                Log* debug = nullptr, bool secret = false, bool decode = true,
                bool* closed = nullptr);

// A copy of an EMSI packet text with the content of its password item (the second item after
// "{EMSI}") left out, for every record, log line and debug line that shows a packet.
std::string emsiHidePassword(std::string_view packet);

// The code words of a link item ("8N1,PUA,...") and a protocol item ("ZAP,ZMO,..."): the flags
// they name, the words not known, and whether BBS was offered.
struct EmsiWords {
    std::uint32_t flags = 0;
    std::vector<std::string> unknown;
    bool bbs = false;
};
EmsiWords emsiLinkWords(std::string_view item);
EmsiWords emsiProtocolWords(std::string_view item);

} // namespace kolok
