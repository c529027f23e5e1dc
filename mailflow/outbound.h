// The outbound tree: zone and point directories, base names of addresses, file box names,
// busy flags, and the classification of outbound file names.
//
//   <root>/                 default zone     <root>/139c0001.out, .flo, .req, .bsy, .try ...
//   <root>.001/             zone 1           (zone as three lower-case hex digits)
//   <root>/139c0001.pnt/    points of 2:5020/1, files named 00000003.* by point
//   <TBoxes>/024ss001.00[h] file box of 2:5020/1, optional flavour letter
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/file_kind.h"
#include "core/log.h"

namespace kolok {

struct OutboundOptions {
    std::string outBound; // root directory ending in "/"; empty when OutBound is not set
    std::uint16_t defZone = 0;
    std::string tBoxes; // file box root ending in "/"; empty when not set
};

// Eleven-character box name ("024ss001.00"), none when zone or point > 1023 or net or
// node > 32767.
std::optional<std::string> tboxName(const FIDOAddress& a);
// Flavour of a box name's twelfth character: 0 none (a valid box, normal), FLAVOUR value, or
// -1 when the character makes the name no box.
int tboxSuffixFlavour(char suffix);
// Reads a box name of eleven or twelve characters ("." ninth, base-32 digits in either case);
// suffix is the twelfth character or 0. False when the name is no box name.
bool parseBoxName(std::string_view name, FIDOAddress& a, char& suffix);
// Reads the first eight characters as two four-digit hexadecimal numbers.
bool parseHexPair(std::string_view name, std::uint16_t& net, std::uint16_t& node);
// Reads a whole non-empty text as a hexadecimal number.
bool parseHex(std::string_view text, std::uint16_t& value);

// One line of a file list (.?lo). Only the line end and the blanks around the line are
// trimmed: a name keeps its inner blanks and bytes above 127 (Linux paths have them).
struct ListLine {
    // '#' truncate after sending, '^' delete after sending, '$' ignored and dropped, '~' sent
    // already (written by other mailers: skipped and kept as it is), 0 send and keep.
    char prefix = 0;
    std::string name; // the path, without the prefix
    std::string text; // the trimmed line, prefix included
};
ListLine parseListLine(std::string_view raw);

// A zone directory found on disk: its zone and its path as on disk, ending in "/".
struct ZoneDirectory {
    std::uint16_t zone;
    std::string path;
};

// Claiming an address's busy flag: taken (busyHeld set), or another program holds it.
// clang-format off
enum class [[nodiscard]] BusyClaim { Claimed, HeldElsewhere };
// clang-format on

class Outbound {
  public:
    Outbound(OutboundOptions options, Log& log);

    const OutboundOptions& options() const { return options_; }
    bool configured() const { return !options_.outBound.empty(); }
    Log& log() const { return log_; }

    // Zone directory ("<root>/" or "<root>.zzz/"), not resolved against the disk.
    std::string zoneDirectory(std::uint16_t zone) const;
    // Zone directory + "nnnnffff" [+ ".pnt/pppppppp"]; none without OutBound or for zone > 4095.
    std::optional<std::string> baseName(const FIDOAddress& a) const;
    // Base name + "." + ext, resolved on disk without regard to case: an existing file in any
    // case is returned under its own name, otherwise the lower-case name.
    std::optional<std::string> filePath(const FIDOAddress& a, std::string_view ext) const;
    // TBoxes + box name [+ suffix letter] + "/", resolved without regard to case; none without
    // TBoxes or box name.
    std::optional<std::string> tboxDirectory(const FIDOAddress& a, char suffix = 0) const;

    // claim = true: takes the flag atomically; returns true when another program holds it,
    // or binkd's call-setup flag (.csy) is there.
    // A flag that cannot be created is logged and the address is treated as free.
    // claim = false: removes the flag this program created (busyHeld) and the emptied zone or
    // point directory; always returns false.
    bool busyFlag(FIDOAddress& a, bool claim) const;
    BusyClaim claimBusy(FIDOAddress& a) const {
        return busyFlag(a, true) ? BusyClaim::HeldElsewhere : BusyClaim::Claimed;
    }
    void releaseBusy(FIDOAddress& a) const { busyFlag(a, false); }

    // The root (the default zone) and its siblings "<root>.zzz" with a hexadecimal extension,
    // names compared without regard to case; "<root>.bak" and the like are skipped. Empty
    // without OutBound.
    std::vector<ZoneDirectory> zoneDirectories() const;

    // Resolves a path below the parent of the outbound root without regard to case.
    std::string resolve(const std::string& path) const;

  private:
    // Removes a flag of ours whose process is gone on this host (logged); true when removed.
    bool removeStaleFlag(const std::string& flag) const;

    OutboundOptions options_;
    Log& log_;
    std::size_t fixedPrefix_ = 0; // length of the root's parent directory part
};

} // namespace kolok
