// EMSI_DAT items and the whole parse of a remote's packet, as both sides. After the packet's
// lists are dropped no busy flag may remain claimed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/emsi_item.h"
#include "session/identify.h"
#include "tests/fuzz/fake_remote.h"
#include "ui/session_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kolok::fuzz::NullLog log;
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
    kolok::fuzz::CountingSystems systems;
    // Some held by another line; even nodes have a password.
    systems.heldElsewhere = [](const kolok::FIDOAddress& a) { return a.node % 3 == 1; };
    systems.passwordOf = [](const kolok::FIDOAddress& a) {
        return a.node % 2 == 0 ? "pw" : nullptr;
    };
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
