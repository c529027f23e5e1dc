// The byte level of EMSI: CRCs, control packets, the pattern matchers that find packets in the
// incoming stream, the reader of an EMSI_DAT body and the builder of our EMSI_DAT.
// Everything here is pure (no line, no log) so it can be tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session/emsi_buffer.h"
#include "ui/pair.h"

namespace kolok {

// Packet codes, as emsiScan returns them.
enum EmsiCode : int {
    EMSI_REQ = 0,
    EMSI_INQ = 1,
    EMSI_DAT = 2,
    EMSI_HBT = 3,
    EMSI_ACK = 4,
    EMSI_NAK = 5,
    EMSI_NONE = 6,      // nothing usable
    EMSI_HANDSHAKE = 7, // a HandShake text was seen (phase I)
};

// The value of a hexadecimal digit of either case, or -1.
int emsiHexDigit(std::uint8_t c);

// CRC-16/XMODEM (polynomial 0x1021, start 0).
std::uint16_t emsiCrc16(std::string_view text);
// The CRC as four upper-case hexadecimal digits.
std::string emsiCrcText(std::string_view text);

// "EMSI_REQ" ... "EMSI_NAK" (codes 0..5).
const char* emsiPacketName(int code);
// The 15-byte control packet: "**", name, CRC, CR. Not for EMSI_DAT.
std::string emsiControlPacket(int code);

// The six packet matchers (doEMSI pairs, the packet code their number) in the order they are
// fed: REQ, INQ, HBT, ACK, NAK (each with its CRC) and DAT (without). feed returns the code of
// the packet completed, or EMSI_NONE.
class PacketDetector {
  public:
    PacketDetector();
    int feed(std::uint8_t c);
    void reset();

  private:
    std::vector<Pair> matchers_;
};

// Longest length field there is: the body is at most this many bytes plus the CRC.
inline constexpr std::uint32_t kDatLengthLimit = 0xFFFF;

// Collects an EMSI_DAT body after "EMSI_DAT" was seen: four length digits, then length + 4
// bytes (data and CRC). The packet collected holds "EMSI_DAT", the digits, data and CRC.
class DatBodyReader {
  public:
    enum State { Length, Body, Complete, BadLength };
    DatBodyReader();
    State feed(std::uint8_t c);
    State state() const { return state_; }
    // Bytes still expected after the length field (valid in Body).
    std::uint32_t expected() const { return expected_; }
    std::uint32_t received() const { return received_; }
    std::uint32_t lengthDigits() const { return digits_; }
    const Buffer& packet() const { return packet_; }
    // When Complete: compares the CRC (either case) and, when it is good, shortens the packet
    // by the CRC. Fills the received and computed CRC texts.
    bool checkCrc(std::string& receivedCrc, std::string& computedCrc);

  private:
    State state_ = Length;
    Buffer packet_;
    std::uint32_t digits_ = 0, length_ = 0, expected_ = 0, received_ = 0;
};

// What our EMSI_DAT carries.
struct DatContent {
    std::vector<std::string> addresses; // text forms, in order
    std::string password;               // empty: none
    std::uint32_t flags = 0;            // session flags
    bool humanCaller = false;           // adds BBS to the protocol words
    std::uint32_t mail = 0, files = 0;  // bytes waiting for the remote
    std::uint32_t trx = 0;              // local time as seconds since 1970
    std::string greeting;               // the special day's text without "!"; empty: none
    std::string name, version, serial;  // product name, version, serial
    std::string system, place, sysop, phone, speed, nodeFlags; // IDENT
};

// Builds the whole packet: "**EMSI_DAT", length, items, CRC and CR.
Buffer emsiBuildDatPacket(const DatContent& c);

// The link part ("8N1,PUA,...") and protocol part ("ZAP,ZMO,XMA,FNC") of our EMSI_DAT.
std::string emsiLinkPart(std::uint32_t flags);
std::string emsiProtocolPart(std::uint32_t flags, bool humanCaller);

} // namespace kolok
