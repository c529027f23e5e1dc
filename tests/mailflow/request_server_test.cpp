#include "mailflow/request_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/mailflow/request_rig.h"

namespace kolok::mftest {
namespace {

namespace fs = std::filesystem;

const std::string kIndent = "\r\n" + std::string(32, ' ');

// The fixture tree: an alias, a Path directory and a Tree with subdirectories, with
// files.bbs in three spellings.
struct TreeRig : RequestRig {
    TreeRig() {
        writeSized(dir / "bbs/allfiles.zip", 50);
        writeFile(dir / "bbs/files.bbs", "ALLFILES.ZIP All files list\r\n");
        writeSized(dir / "pub/NODELIST.ZIP", 100);
        writeSized(dir / "pub/readme", 10);
        writeSized(dir / "pub/NODELIST.ZIPX", 3);
        writeFile(dir / "pub/files.bbs",
                  "NODELIST.ZIPX  not this one\n"
                  "NODELIST.ZIP  Weekly nodelist\n"
                  "   second text\n"
                  "readme\tRead me first\n");
        writeSized(dir / "tree/a.txt", 5);
        writeSized(dir / "tree/sub/deep/B.TXT", 7);
        writeFile(dir / "tree/sub/deep/Files.Bbs",
                  "b.txt " + std::string(60, 'x') + "\n second\n\nafter: not part\n");
        Alias alias;
        alias.name = "FILES";
        alias.path = dir / "bbs/allfiles.zip";
        options.aliases.push_back(alias);
        Alias path;
        path.path = dir / "pub/";
        options.paths.push_back(path);
        Alias tree;
        tree.path = dir / "tree/";
        tree.tree = 1;
        options.paths.push_back(tree);
    }
};

struct AnswerCase {
    const char* label;
    std::string request;
    std::string body;
    std::vector<std::string> list; // relative to the rig's directory
};

TEST(RequestServer, AnswersFromAliasesPathsAndTrees) {
    const std::string notFound = "-== File not found ==-\r\n";
    const AnswerCase cases[] = {
        {"an alias", "FILES\r\n",
         "FILES as:\r\n" + fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
        {"an alias in another case, options after the name", "files !secret +1234567\n",
         "files as:\r\n" + fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
        {"only the last component is searched for, in any case", "C:\\DATA\\nodelist.zip\n",
         "C:\\DATA\\nodelist.zip as:\r\n" + fileRow("NODELIST.ZIP", 100) + "Weekly nodelist" +
             kIndent + "second text\r\n",
         {"pub/NODELIST.ZIP"}},
        {"a path given with an alias name is no alias", "X:\\FILES\n",
         "X:\\FILES" + std::string(24, ' ') + notFound,
         {}},
        {"a wildcard matches a name without a dot", "READ?E.*\n",
         "READ?E.* as:\r\n" + fileRow("readme", 10) + "Read me first\r\n",
         {"pub/readme"}},
        {"a wildcard reaches into the tree's subdirectories; a long description wraps",
         "*.txt\n",
         "*.txt as:\r\n" + fileRow("a.txt", 5) + "-== No descripton available ==-\r\n" +
             fileRow("B.TXT", 7) + std::string(46, 'x') + kIndent + std::string(14, 'x') +
             kIndent + "second\r\n",
         {"tree/a.txt", "tree/sub/deep/B.TXT"}},
        {"a missing file", "nosuch.zip\n", "nosuch.zip" + std::string(22, ' ') + notFound, {}},
        {"several lines, blank lines skipped", "nosuch.zip\n\n   \nFILES\n",
         "nosuch.zip" + std::string(22, ' ') + notFound + "\r\nFILES as:\r\n" +
             fileRow("allfiles.zip", 50) + "All files list\r\n",
         {"bbs/allfiles.zip"}},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.label);
        TreeRig rig;
        rig.serve(c.request);
        EXPECT_EQ(rig.body(), c.body);
        EXPECT_TRUE(rig.hasLimitsTable());
        std::string list;
        for (const std::string& f : c.list)
            list += rig.dir / f + "\n";
        EXPECT_EQ(readFile(rig.rlo()), list);
        EXPECT_FALSE(exists(rig.requestPath()));
        EXPECT_TRUE(rig.log.contains("Поиск `"_cp));
    }
}

TEST(RequestServer, DescriptionsFromFilesBbs) {
    const struct {
        const char* text;
        const char* name;
        std::optional<std::string> description;
    } cases[] = {
        {"FILE.ZIP  first\n   second\nOTHER x\n", "file.zip", "first\nsecond"},
        {"FILE.ZIPX wrong\n", "FILE.ZIP", std::nullopt},
        {"FILE.ZIP\n", "FILE.ZIP", ""},
        {"A b\r\n\tc\r\n", "a", "b\nc"},
        {"", "X", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeFromList(c.text, c.name), c.description) << c.text;
}

TEST(RequestServer, WildcardsHaveTheirDosMeaning) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "README", true},     {"*.*", "a.b", true},         {"*.ZIP", "x.zip", true},
        {"?.txt", "ab.txt", false},  {"??.txt", "ab.txt", true},   {"NODE*", "nodelist.z01", true},
        {"*.", "README", true},      {"*.", "a.b", false},         {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

} // namespace
} // namespace kolok::mftest
