// EMSI_DAT items and the whole parse of a remote's packet, as both sides. After the packet's
// lists are dropped no busy flag may remain claimed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "session/emsi_item.h"
#include "session/identify.h"
#include "ui/session_view.h"

namespace {

struct NullLog : kolok::Log {
    int post(std::string) override { return 0; }
};

struct CountingSystems : kolok::IdentSystems {
    int held = 0;
    kolok::BusyClaim claimBusy(kolok::FIDOAddress& a) override {
        if (a.node % 3 == 1) return kolok::BusyClaim::HeldElsewhere; // some held by another line
        ++held;
        a.busyHeld = true;
        return kolok::BusyClaim::Claimed;
    }
    void releaseBusy(kolok::FIDOAddress& a) override {
        --held;
        a.busyHeld = false;
    }
    kolok::QueueEntry makeEntry(const kolok::FIDOAddress& a) override {
        kolok::QueueEntry e{kolok::NodeConfig(a, policy)};
        if (a.node % 2 == 0) e.password = "pw";
        return e;
    }
    void scanEntry(kolok::QueueEntry&) override {}
    kolok::NodePolicy policy;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    NullLog log;
    for (const char* pair : {"{}", "[]"}) {
        std::size_t pos = 0;
        std::string item;
        int guard = 0;
        while (kolok::emsiGetItem(text, pos, pair[0], pair[1], item, &log) == kolok::ItemRead) {
            if (pos > text.size() || ++guard > 100000) std::abort();
        }
    }
    kolok::emsiHidePassword(text);
    kolok::emsiLinkWords(text);
    kolok::emsiProtocolWords(text);

    kolok::SessionView view;
    CountingSystems systems;
    kolok::IdentOptions options;
    options.mainAddress = kolok::FIDOAddress(2, 5020, 100);
    options.EMSIDebug = size % 2;
    kolok::QueueEntry called = systems.makeEntry(kolok::FIDOAddress(2, 5020, 2));
    for (bool answering : {true, false}) {
        kolok::EmsiIdent ident(log, view, systems, options);
        std::optional<std::string> password;
        std::optional<kolok::AddressList> list;
        std::uint32_t flags = 0;
        ident.parseDat(password, answering ? nullptr : &called, answering, list, flags,
                       "EMSI_DAT0000" + text);
        ident.dropList(list);
        ident.reset();
        if (systems.held != 0) std::abort();
    }
    return 0;
}
