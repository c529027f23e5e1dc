// The small base of the program's own classes: a class number, a class name and a print form
// for the diagnostic dump.
#pragma once

#include <ostream>

namespace kolok {

class Object {
  public:
    virtual ~Object() = default;
    virtual int isA() const = 0;
    virtual const char* nameOf() const = 0;
    virtual void printOn(std::ostream& out) const = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Object& o) {
    o.printOn(out);
    return out;
}

} // namespace kolok
