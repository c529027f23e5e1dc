#include "session/emsi_settings.h"

#include "config/settings.h"

namespace kolok {

namespace {

// What both handshakes announce of this system, and how long they wait for the other mailer.
template <typename Options> void setIdentity(Options& o, const Settings& s) {
    o.Address = s.emsi.Address;
    o.System = s.emsi.System;
    o.SysOp = s.emsi.SysOp;
    o.Place = s.emsi.Place;
    o.Phone = s.emsi.Phone;
    o.Speed = s.emsi.Speed;
    o.Flags = s.emsi.Flags;
    o.WaitMailer = s.misc.WaitMailer;
}

} // namespace

EmsiOptions emsiOptions(const Settings& s) {
    EmsiOptions o;
    setIdentity(o, s);
    o.EMSIDebug = s.EMSIDebug();
    o.EMSILog = s.misc.EMSILog.value_or("");
    for (const ActionPair& p : s.external.HandShake)
        o.HandShake.push_back(p.text);
    o.MinBaud = s.external.MinBaud;
    if (s.external.RunBBS && s.BBS() && s.external.Time) {
        std::optional<WorkTime> window = s.external.Time;
        o.humanCaller = [window] {
            return window->inside() ? HumanCaller::Allowed : HumanCaller::NotNow;
        };
    }
    return o;
}

BinkpOptions binkpOptions(const Settings& s) {
    BinkpOptions o;
    setIdentity(o, s);
    o.plainPassword = s.emsi.BinkpPlain;
    o.checkCpsAfter = s.protocol.ZCheckCpsAfter;
    return o;
}

} // namespace kolok
