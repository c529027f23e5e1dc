// The session's process items: after the receiving phase (Online) and after the session
// (After) each item runs its command or creates its flag for the received files it reacts to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/address.h"
#include "core/log.h"
#include "core/object.h"
#include "core/regex.h"
#include "mailflow/external_programs.h"

namespace kolok {

class SessionItem : public Object {
  public:
    enum Type : int { File = 1, Mask = 2, NetMail = 3, ArcMail = 4, Files = 5 };
    enum Do : int { Exec = 1, Create = 2, Run = 3 };

    SessionItem(int type, int action, std::optional<std::string> pattern, std::string text);
    explicit SessionItem(const ProcessItem& item)
        : SessionItem(item.kind, item.action, item.pattern, item.text) {}

    int type;
    int action;
    std::optional<std::string> pattern;
    std::string text;  // control characters replaced by blanks
    bool valid = true; // false when a Mask pattern does not compile
    std::shared_ptr<const Regex> compiled;

    int isA() const override { return 264; }
    const char* nameOf() const override { return "SessionItem"; }
    void printOn(std::ostream& out) const override;
};

class ProcessItems {
  public:
    // once: the Process setting "Once" (a File or Mask item runs for its first match only).
    ProcessItems(Log& log, CommandRunner& runner, std::vector<SessionItem> online,
                 std::vector<SessionItem> after, bool once);
    // From the Process section.
    ProcessItems(Log& log, CommandRunner& runner, const Settings& settings);

    // Runs a list against the received-files list (one full path per line). Nothing runs when
    // the list of items or the received-files list is empty.
    void processInbound(std::uint32_t elapsed, const FIDOAddress& address,
                        const std::vector<SessionItem>& items, std::FILE* received);
    void online(std::uint32_t elapsed, const FIDOAddress& address, std::FILE* received) {
        processInbound(elapsed, address, online_, received);
    }
    void after(std::uint32_t elapsed, const FIDOAddress& address, std::FILE* received) {
        processInbound(elapsed, address, after_, received);
    }

    void runItem(const SessionItem& item, const std::string& path, std::uint32_t elapsed,
                 const FIDOAddress& address);
    void createFlag(const std::string& path);

  private:
    // The received files' paths; false after a read error (logged).
    bool readList(std::FILE* received, std::vector<std::string>& paths);

    Log& log_;
    CommandRunner& runner_;
    std::vector<SessionItem> online_, after_;
    bool once_;
};

} // namespace kolok
