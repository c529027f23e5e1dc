// klk!ndl: the nodelist indexer. Reads nodelists and point lists and writes the next index
// generation into the current directory.
#include <cstdio>
#include <string>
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
    NodelistIndexer indexer(std::move(options), stdout, stderr);
    return indexer.run();
}
