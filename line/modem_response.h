// Modem responses: how the bytes of a response are collected, and what a response means to a
// call that waits for its connect result. Responses are outside input; these functions take
// any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line/modem_results.h"
#include "ui/pair.h"

namespace kolok {

// Collects one response: CR stored as "|", LF dropped, NUL as it is, 0x20..0x7F as themselves,
// any other byte as "\x" and two hexadecimal digits. Complete at the fourth CR or LF. Past
// kLimit characters the rest is counted but not kept.
class ResponseCollector {
  public:
    static constexpr std::size_t kLimit = 1024;
    // Takes one byte; false once the response is complete.
    bool add(std::uint8_t b);
    bool complete() const { return lineEnds_ >= 4; }
    bool overflow() const { return overflow_; }
    std::string& text() { return text_; }

  private:
    std::string text_;
    int lineEnds_ = 0;
    bool overflow_ = false;
};

// The response as it is judged: up to a NUL, "|" removed at both ends.
std::string trimResponse(std::string_view collected);

// OK, RING, NO CARRIER or NO CONNECT (whole, ignoring case).
bool isAcceptedReply(std::string_view trimmed);

// The index of the special connect entry equal (case-sensitive) to the response, or -1.
int specialConnectIndex(std::string_view trimmed, const std::vector<Pair>& entries);

struct ConnectVerdict {
    // None: no result, the response is only shown; else NoConnect, Connected or Ring.
    std::optional<ConnectResult> result;
    std::uint32_t speed = 0; // when Connected: the connect speed
    bool correction = false; // when Connected: an error-correction text is in the response
};

// What a (trimmed, non-empty) response means while answering (mode 0) or dialling (1, 2).
ConnectVerdict judgeResponse(std::string_view trimmed, int mode,
                             const std::vector<std::string>& corrections);

} // namespace kolok
