// Session flags: one bit per EMSI code word. Built by the session driver for what this system
// announces, filled from the remote's EMSI_DAT, read by the batch and the request server.
#pragma once

#include <cstdint>

namespace kolok {

struct SessionFlags {
    // Protocols.
    static constexpr std::uint32_t ZMO = 0x1;  // Zmodem
    static constexpr std::uint32_t ZAP = 0x2;  // ZedZap
    static constexpr std::uint32_t DZA = 0x4;  // DirZap
    static constexpr std::uint32_t JAN = 0x8;  // Janus (recognised, never announced)
    static constexpr std::uint32_t HYD = 0x10; // Hydra (recognised, never announced)
    static constexpr std::uint32_t NCP = 0x20; // no common protocol
    // Options.
    static constexpr std::uint32_t NRQ = 0x40;  // no file requests
    static constexpr std::uint32_t ARC = 0x80;  // ARCmail accepted
    static constexpr std::uint32_t XMA = 0x100; // other compressed mail accepted
    static constexpr std::uint32_t FNC = 0x200; // DOS file names
    // Link words.
    static constexpr std::uint32_t PUA = 0x400;  // pick up all
    static constexpr std::uint32_t PUP = 0x800;  // pick up primary only
    static constexpr std::uint32_t NPU = 0x1000; // no pick-up
    static constexpr std::uint32_t HAT = 0x2000; // hold all traffic
    static constexpr std::uint32_t HXT = 0x4000; // hold all but mail
    static constexpr std::uint32_t HRQ = 0x8000; // hold file requests

    // The five bits that name a transfer protocol.
    static constexpr std::uint32_t kTransfer = ZMO | ZAP | DZA | JAN | HYD;
};

// The protocol the answering side announces for what the remote offers: DZA only with hardware
// flow control, else ZAP, else ZMO, else NCP.
std::uint32_t emsiChooseProtocol(std::uint32_t remoteFlags, bool hardFlow);

// What the FREQ section's mode says about serving requests.
enum class FreqMode { No, Yes, Other };

// Facts the session flags depend on, taken at the start of a session.
struct SessionFlagFacts {
    bool incoming = true;
    FreqMode freq = FreqMode::No;
    bool freqTimeSet = false; // the FREQ Time window is configured
    bool freqTimeNow = false; // ... and the present time lies in it
    bool hardFlow = false;    // the port uses hardware flow control
    bool zmhSet = false;      // ZMH is configured
    bool zmhNow = false;      // ... and the present time lies in it
};

// The flags this system announces in a session.
std::uint32_t sessionOurFlags(const SessionFlagFacts& facts);

} // namespace kolok
