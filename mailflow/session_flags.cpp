/*
 * Settles the session's flag words: one function picks the transfer protocol from the remote's
 * flags, the other builds our own flags from the facts of the session.
 */
#include "mailflow/session_flags.h"

namespace kolok {

std::uint32_t emsiChooseProtocol(std::uint32_t remote, bool hardFlow) {
    // Without hardFlow, DZA is passed over: a remote offering DZA and ZMO then gets ZMO.
    if ((remote & SessionFlags::DZA) && hardFlow) return SessionFlags::DZA;
    if (remote & SessionFlags::ZAP) return SessionFlags::ZAP;
    if (remote & SessionFlags::ZMO) return SessionFlags::ZMO;
    return SessionFlags::NCP;
}

std::uint32_t sessionOurFlags(const SessionFlagFacts& f) {
    using F = SessionFlags;
    std::uint32_t flags = F::ZMO | F::ZAP | F::XMA | F::FNC;
    if (f.incoming) {
        if (f.freq == FreqMode::No || !f.freqTimeSet)
            flags |= F::NRQ;
        else if (!f.freqTimeNow)
            flags |= F::HRQ;
    } else {
        if (f.freq != FreqMode::No)
            flags |= F::NRQ;
        else
            flags |= f.freqTimeSet ? F::HRQ : F::NRQ;
    }
    if (f.hardFlow) flags |= F::DZA;
    if (!f.incoming) flags |= F::PUA;
    if (f.zmhSet && f.zmhNow) {
        flags |= F::HXT;
        // NRQ and HRQ are not set together; an NRQ from above stands alone.
        if (!(flags & F::NRQ)) flags |= F::HRQ;
    }
    return flags;
}

} // namespace kolok
