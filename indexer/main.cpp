// klk!ndl: the nodelist indexer. Reads nodelists and point lists and writes the next index
// generation into the current directory.
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "nodelist/indexer.h"

namespace {

constexpr const char* kVersion = "Kolok! Linux NodeList indexer. V1.1\n";

constexpr const char* kHelp =
    "Usage: klk!ndl [-xzone1,zone2,... -mNodes -q] <ndl-1> [<ndl-2> ...]\n"
    "       klk!ndl -h | --help | -V | --version\n"
    "\n"
    "Reads FTN nodelists and point lists and writes the index the mailer kolok!2 looks\n"
    "systems up in: KolokNdl.NNN in the current directory (run it where the mailer runs).\n"
    "Older index generations are deleted unless a running mailer still holds them.\n"
    "\n"
    "  -xZONES   leave out the zones of a comma-separated list, e.g. -x1,3\n"
    "  -mNUMBER  room for NUMBER entries (one per node, host, region, zone and point\n"
    "            line); 0 or absent: 65535\n"
    "  -q        quiet: no progress lines\n"
    "  -h, --help     this text;  -V, --version  the version\n"
    "\n"
    "Options come first; option letters are taken in either case. Nodelist names: a name\n"
    "without an extension (NODELIST) stands for the newest numbered file of that name\n"
    "(NODELIST.123); a name with an extension is read as given. Point lists use Boss lines.\n"
    "\n"
    "Exit status: 0 index written, 1 usage error, 2 not enough memory, 3 index not written,\n"
    "4 a nodelist cannot be read (no index is written, the previous one stays).\n";

} // namespace

int main(int argc, char** argv) {
    using namespace kolok::ndx;
    if (argc > 1) {
        const std::string_view a = argv[1];
        if (a == "-h" || a == "--help") return std::fputs(kHelp, stdout) < 0 ? 1 : 0;
        if (a == "-V" || a == "--version") return std::fputs(kVersion, stdout) < 0 ? 1 : 0;
    }
    IndexerOptions options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!parseIndexerArgs(args, options)) {
        std::fputs(kIndexerUsageText, stdout);
        return kIndexerUsageError;
    }
    // Progress lines are written for every net: into a file or a pipe they go out in large
    // blocks (a terminal keeps its line buffering and sees them as they come).
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 16);
    NodelistIndexer indexer(std::move(options), stdout, stderr);
    return indexer.run();
}
