// The telnet layer on a data path (RFC 854/856/858): incoming bytes are decoded into session
// data and commands, commands never reach the session; outgoing data has IAC doubled. BINARY
// and SUPPRESS-GO-AHEAD are accepted in both directions, every other option refused. An
// explicit state machine without a socket: the virtual modem feeds it what it receives and
// sends what it produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kolok {

class TelnetCodec {
  public:
    static constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                                  SE = 240;
    static constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3;

    enum class State : std::uint8_t { Data, Iac, Will, Wont, Do, Dont, Sub, SubIac, Count };
    enum class Input : std::uint8_t { Iac, Will, Wont, Do, Dont, Sb, Se, Other, Count };

    // Our offers at the start of a connection: WILL/DO BINARY and SUPPRESS-GO-AHEAD.
    std::string start();

    // Decodes size bytes in place (the data never grows); returns the count of session data
    // left at the front of buffer. Negotiation answers collect in replies().
    std::size_t decode(std::uint8_t* buffer, std::size_t size);
    // Answers to send to the peer (before any further data); taken by the caller.
    std::string& replies() { return replies_; }

    // Data for the wire: IAC doubled, appended to out.
    static void encode(const std::uint8_t* data, std::size_t size, std::string& out);

    State state() const { return state_; }
    bool ourOption(std::uint8_t option) const { return accepted(option) && us_[slot(option)].on; }
    bool hisOption(std::uint8_t option) const { return accepted(option) && him_[slot(option)].on; }

  private:
    enum class Action : std::uint8_t { None, Emit, EmitIac, Negotiate };
    struct Cell {
        State next;
        Action action;
    };
    struct Side {
        bool on = false, asked = false;
    };
    static const std::array<std::array<Cell, static_cast<std::size_t>(Input::Count)>,
                            static_cast<std::size_t>(State::Count)>
        kTable;

    static Input classOf(std::uint8_t b);
    static bool accepted(std::uint8_t option) {
        return option == kBinary || option == kSuppressGoAhead;
    }
    static std::size_t slot(std::uint8_t option) { return option == kBinary ? 0 : 1; }
    void negotiate(State verb, std::uint8_t option);
    void send(std::uint8_t verb, std::uint8_t option);

    State state_ = State::Data;
    std::array<Side, 2> us_{}, him_{};
    std::string replies_;
};

} // namespace kolok
