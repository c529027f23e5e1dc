// The session screen: the queue area of the main screen while a session runs (title " Сессия ",
// the call line, the remote's identification and the two statistics rows), and the action
// line. The default draws nothing (headless runs, tests).
#pragma once

#include <string>

namespace kolok {

class SessionScreen {
  public:
    virtual ~SessionScreen() = default;

    // Clears the queue area and titles it (" Сессия ", or " Очеpедь " when the session ends).
    virtual void areaBegin(const std::string& /*title*/) {}
    // A text at a row and column of the area (CP866, already cut).
    virtual void areaText(int /*row*/, int /*column*/, const std::string& /*text*/) {}
    // The action line of the status area ("" resets it).
    virtual void action(const std::string& /*text*/) {}
};

inline SessionScreen& headlessSessionScreen() {
    static SessionScreen screen;
    return screen;
}

} // namespace kolok
