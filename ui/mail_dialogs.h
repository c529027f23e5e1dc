// The operator's poll, send and request dialogs of the main loop: each opens with the values
// remembered in the profile, checks what was entered (a notice for a bad address or a missing
// file) and hands the work to the outbound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/address.h"

namespace kolok {
class Log;
}

namespace kolok::ui {

class Dialogs;
class Profile;

// What an accepted dialog does, and what it needs to judge the input.
struct MailDialogTargets {
    const FIDOAddress* mainAddress = nullptr; // fills the omitted parts of an address
    std::function<void(const FIDOAddress&, int flavour)> poll;
    std::function<void(const FIDOAddress&, const std::string& path, int flavour)> send;
    std::function<void(const FIDOAddress&, const std::string& name, int flavour)> request;
    // Whether a file to send exists; the file system when not given.
    std::function<bool(const std::string&)> fileExists;
};

class MailDialogs {
  public:
    MailDialogs(Dialogs& dialogs, Profile& profile, Log& log, MailDialogTargets targets);

    void mailerPoll();    // Alt-P
    void sendDialog();    // Alt-S
    void requestDialog(); // Alt-G
    // The address, file and flavour of a send or a request, asked until they are usable or
    // the operator cancels: 0 accepted, 1 cancelled. The flavour is a FLAVOUR value.
    int fileDialog(bool checkFile, std::string_view title, std::string& file, std::int32_t& flavour,
                   std::string& address);

  private:
    void notice(const std::string& text);

    Dialogs& dialogs_;
    Profile& profile_;
    Log& log_;
    MailDialogTargets targets_;
};

} // namespace kolok::ui
