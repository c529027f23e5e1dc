// klk!ndl: the nodelist indexer. Reads nodelists and point lists and writes the next index
// generation into the current directory.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "nodelist/indexer.h"

int main(int argc, char** argv) {
    using namespace kolok::ndx;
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
