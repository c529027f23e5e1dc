// The values the operator last entered in the dialogs, kept for the process and in the user
// profile under the application name "Kolok! Mailer", so that each dialog opens with them,
// also after a restart.
#pragma once

#include <cstdint>
#include <string>

namespace kolok {
class Log;
}

namespace kolok::ui {

// Each string holds at most kProfileText characters.
inline constexpr std::size_t kProfileText = 64;

struct RememberedValues {
    std::string TerminalNumber;
    std::string CaptureName = "Kolok!.Cap";
    std::string TerminalTransmitName;
    std::string PollAddress;
    std::int32_t PollFlavour = 1; // the poll dialog's radio index: 0 crash, 1 normal, 2 hold
    std::string SendAddress;
    std::string SendFile;
    std::int32_t SendFlavour = 2; // a FLAVOUR value
    std::string GetAddress;
    std::string GetFile;
    std::int32_t GetFlavour = 2; // a FLAVOUR value
};

class Profile {
  public:
    // path: the profile file (userProfilePath()); empty when the user has none.
    Profile(Log& log, std::string path);

    RememberedValues& values() { return values_; }
    const std::string& path() const { return path_; }

    // Saves (true) or restores (false) the values. Every key that fails is logged; a value
    // that cannot be read keeps what it held.
    void profileStore(bool save);

  private:
    void restore();
    void save();
    void keyFailed(bool save, const char* description);

    Log& log_;
    std::string path_;
    RememberedValues values_;
    bool missingNoted_ = false; // the missing file is logged once per run
};

} // namespace kolok::ui
