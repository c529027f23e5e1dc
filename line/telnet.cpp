#include "line/telnet.h"

namespace kolok {

namespace {
using S = TelnetCodec::State;
} // namespace

// Rows: states; columns: IAC, WILL, WONT, DO, DONT, SB, SE, any other byte.
// In Data every byte but IAC is session data; after IAC a second IAC is a data 0xFF, a verb
// waits for its option, SB skips to IAC SE, every other command is dropped. Option bytes
// (any value) complete a verb; inside a subnegotiation only IAC SE ends it.
const std::array<std::array<TelnetCodec::Cell, static_cast<std::size_t>(TelnetCodec::Input::Count)>,
                 static_cast<std::size_t>(TelnetCodec::State::Count)>
    TelnetCodec::kTable = {{
        // Data
        {{{S::Iac, Action::None},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit},
          {S::Data, Action::Emit}}},
        // Iac
        {{{S::Data, Action::EmitIac},
          {S::Will, Action::None},
          {S::Wont, Action::None},
          {S::Do, Action::None},
          {S::Dont, Action::None},
          {S::Sub, Action::None},
          {S::Data, Action::None},
          {S::Data, Action::None}}},
        // Will, Wont, Do, Dont: the option byte
        {{{S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate}}},
        {{{S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate}}},
        {{{S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate}}},
        {{{S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate},
          {S::Data, Action::Negotiate}}},
        // Sub
        {{{S::SubIac, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None}}},
        // SubIac: IAC SE ends, IAC IAC is a data byte of the subnegotiation
        {{{S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Sub, Action::None},
          {S::Data, Action::None},
          {S::Sub, Action::None}}},
    }};

TelnetCodec::Input TelnetCodec::classOf(std::uint8_t b) {
    switch (b) {
    case IAC:
        return Input::Iac;
    case WILL:
        return Input::Will;
    case WONT:
        return Input::Wont;
    case DO:
        return Input::Do;
    case DONT:
        return Input::Dont;
    case SB:
        return Input::Sb;
    case SE:
        return Input::Se;
    default:
        return Input::Other;
    }
}

std::string TelnetCodec::start() {
    std::string out;
    for (std::uint8_t option : {kBinary, kSuppressGoAhead}) {
        Side& u = us_[slot(option)];
        Side& h = him_[slot(option)];
        if (!u.on && !u.asked) {
            u.asked = true;
            out += {static_cast<char>(IAC), static_cast<char>(WILL), static_cast<char>(option)};
        }
        if (!h.on && !h.asked) {
            h.asked = true;
            out += {static_cast<char>(IAC), static_cast<char>(DO), static_cast<char>(option)};
        }
    }
    return out;
}

void TelnetCodec::send(std::uint8_t verb, std::uint8_t option) {
    replies_ += {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Answers without loops: a request for the state already in force is not answered, the answer
// to our own request is not answered again.
void TelnetCodec::negotiate(State verb, std::uint8_t option) {
    const bool ok = accepted(option);
    const bool theirs = verb == S::Will || verb == S::Wont; // about the peer's side
    const bool enable = verb == S::Will || verb == S::Do;
    if (!ok) {
        if (enable) send(theirs ? DONT : WONT, option);
        return;
    }
    Side& side = theirs ? him_[slot(option)] : us_[slot(option)];
    if (side.asked) {
        side.asked = false;
        side.on = enable;
        return;
    }
    if (side.on == enable) return;
    side.on = enable;
    if (theirs)
        send(enable ? DO : DONT, option);
    else
        send(enable ? WILL : WONT, option);
}

std::size_t TelnetCodec::decode(std::uint8_t* buffer, std::size_t size) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = buffer[i];
        const State from = state_;
        const Cell& c =
            kTable[static_cast<std::size_t>(from)][static_cast<std::size_t>(classOf(b))];
        state_ = c.next;
        switch (c.action) {
        case Action::None:
            break;
        case Action::Emit:
            buffer[out++] = b;
            break;
        case Action::EmitIac:
            buffer[out++] = IAC;
            break;
        case Action::Negotiate:
            negotiate(from, b);
            break;
        }
    }
    return out;
}

void TelnetCodec::encode(const std::uint8_t* data, std::size_t size, std::string& out) {
    for (std::size_t i = 0; i < size; ++i) {
        out += static_cast<char>(data[i]);
        if (data[i] == IAC) out += static_cast<char>(IAC);
    }
}

} // namespace kolok
