// The section parsers of the configuration reader (internal to the reader).
#pragma once

#include <cstdint>

#include "config/action.h"
#include "config/config_reader.h"
#include "config/keywords.h"
#include "config/reader.h"
#include "config/settings.h"

// Passes a non-zero reader result (end of file, reported error) straight up.
#define TRY(x)                                                                                     \
    do {                                                                                           \
        if (int rc_ = (x)) return rc_;                                                             \
    } while (0)

namespace kolok {

class SectionParser {
  public:
    SectionParser(CfgReader& reader, Settings& settings, const ConfigHooks& hooks)
        : r_(reader), s_(settings), hooks_(hooks) {}

    // Each reads one section after its name, up to "End". 0 ok, 1 end of file, 2 reported,
    // 3 unexpected token (in the reader's token).
    int miscellaneous();
    int modem();
    int protocol();
    int emsi();
    int video();
    int translate();
    int xlat();
    int process();
    int freq();
    int echoSplit();
    int keys();
    int external();
    int calls();
    int system(const FIDOAddress& address);

    // The address used to complete omitted parts; the first own address once the EMSI
    // section has ended.
    const FIDOAddress* defaultAddress() const { return haveDefault_ ? &default_ : nullptr; }

    int miscSections = 0, modemSections = 0;

    // The pieces the rows of the keyword tables read with.
    ActionContext actionContext(const char* section) const;
    int action(SchedRecord& record, const char* section = "KEYs");
    int processItem(std::vector<ProcessItem>& list);
    int regex(const std::string& text);
    int hidden(SystemSection& system);
    int timeOutPair(std::vector<TimeOut>& list, const char* valueName);
    bool collision = true; // the Collision value of the Modem section being read

  private:
    bool is(const char* word) const;
    // Reads keywords of the table up to "End"; a row with a section default that was not given
    // gets it at the end. seen (when not null) gets a bit per row given.
    template <class T>
    int readKeywords(const KeywordTable<T>& table, T& target, std::uint64_t* seen = nullptr);

    CfgReader& r_;
    Settings& s_;
    const ConfigHooks& hooks_;
    FIDOAddress default_;
    bool haveDefault_ = false;
};

} // namespace kolok
