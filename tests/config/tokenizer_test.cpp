// The character and token layers with their directives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/change_watch.h"
#include "config/reader.h"
#include "tests/config/config_test_util.h"
#include "tests/support/tempdir.h"

using namespace kolok;
using namespace kolok::test;

namespace {

struct Tokens {
    std::vector<std::string> tokens;
    std::vector<int> lines; // line of each token when it was returned
    Messages messages;
};

Tokens tokenize(const std::string& text, CfgFileList* watch = nullptr) {
    Tokens t;
    CfgReader r(watch, t.messages.sink());
    r.openText("t.ctl", text);
    for (int guard = 0; guard < 1000 && !r.end(); ++guard) {
        if (r.next()) continue;
        t.tokens.push_back(r.token());
        t.lines.push_back(r.line());
    }
    return t;
}

struct TokenCase {
    const char* what;
    std::string text;
    std::vector<std::string> tokens;
    std::vector<std::string> messages;
};

} // namespace

TEST(Tokenizer, Table) {
    ::setenv("KOLOK_TEST_TEMP", "/var/tmp/x", 1);
    ::unsetenv("KOLOK_TEST_UNSET");
    const std::vector<TokenCase> cases = {
        {"blanks separate", " Init\tATZ \r\n Port 1 ", {"Init", "ATZ", "Port", "1"}, {}},
        {"blanks inside quotes", "Init \"AT  Z\" x", {"Init", "AT  Z", "x"}, {}},
        {"doubled quote inside quotes", "\"say \"\"hi\"\"\"", {"say \"hi\""}, {}},
        {"doubled quote outside quotes", "a \"\" b", {"a", "\"", "b"}, {}},
        {"quote ends the token", "\"ab\"cd", {"ab", "cd"}, {}},
        {"; inside quotes", "\"a;b\" c ; comment d\ne", {"a;b", "c", "e"}, {}},
        {"; ends a token", "abc;comment\ndef", {"abc", "def"}, {}},
        {"comment lines", "; one\n;two\n\n x", {"x"}, {}},
        {"hex escape", "^x41^X4a", {"AJ"}, {}},
        {"octal escape", "^065", {"5"}, {}},
        {"decimal escape", "^65^0659", {"A59"}, {}},
        {"other escapes", "^q^^^r^t", {"^q^\r\t"}, {}},
        {"escaped blank stays in the token", "a^32b", {"a b"}, {}},
        {"caret at a line end joins the lines", "AT^\nZ next", {"ATZ", "next"}, {}},
        {"caret at a CR LF line end", "AT^\r\nZ", {"ATZ"}, {}},
        {"caret at the end of the file", "a^", {"a^"}, {}},
        {"comment directive", "a %(hello) b", {"a", "b"}, {"Строка 1, коментарий: hello"}},
        {"quoted comment directive", "\"%(two words)\"", {}, {"Строка 1, коментарий: two words"}},
        {"variable set", "$(kolok_test_temp)", {"/var/tmp/x"}, {}},
        {"variable unset", "$(kolok_test_unset)", {"KOLOK_TEST_UNSET"}, {}},
        {"include missing",
         "a\n@(/nonexistent/x.ctl) b",
         {"a", "b"},
         {"Строка 2, не могу открыть `/nonexistent/x.ctl' - No such file or directory"}},
        {"not a directive", "%(a) (b) $(", {"(b)", "$("}, {"Строка 1, коментарий: a"}},
    };
    for (const TokenCase& c : cases) {
        Tokens t = tokenize(c.text);
        EXPECT_EQ(t.tokens, c.tokens) << c.what;
        EXPECT_EQ(t.messages.lines, c.messages) << c.what;
    }
}

TEST(Tokenizer, LineNumbersCountEveryLineEndOnce) {
    Tokens t = tokenize("a\n\"b\"\nc ^\nd\n\"x\ny\" z;c\nw");
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"a", "b", "c", "d", "x\ny", "z", "w"}));
    EXPECT_EQ(t.lines, (std::vector<int>{1, 2, 3, 4, 6, 6, 7}));
}

TEST(Tokenizer, IncludeReturnsToThePreviousFile) {
    TempDir dir;
    const std::string inc = dir.write("inc.ctl", "x\ny\n");
    ::setenv("KOLOK_TEST_INC", ("@(" + inc + ")").c_str(), 1);
    CfgFileList watch;
    Tokens t = tokenize("a\n@(" + inc + ") b\n$(KOLOK_TEST_INC)\nc", &watch);
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"a", "x", "y", "b", "x", "y", "c"}));
    EXPECT_EQ(t.lines, (std::vector<int>{1, 1, 2, 2, 1, 2, 4}));
    EXPECT_EQ(t.messages.lines,
              (std::vector<std::string>{"Строка 2, обрабатываем файл `" + inc + "'",
                                        "Строка 3, возврат в предыдущий файл",
                                        "Строка 3, обрабатываем файл `" + inc + "'",
                                        "Строка 3, возврат в предыдущий файл"}));
    // Both includes are watched, the missing one too.
    ASSERT_EQ(watch.size(), 2u);
    EXPECT_EQ(watch.files()[0].name(), inc);
}

// A FIFO as the configuration or as an include is refused at once. Should an open block, a
// writer opening the FIFO after a few seconds releases it, so the test ends either way.
TEST(Tokenizer, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir / "fifo.ctl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread release([&] {
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (!done) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Messages messages;
    CfgReader r(nullptr, messages.sink());
    const bool opened = r.open(fifo);
    const int e = errno;
    Tokens t = tokenize("a @(" + fifo + ") b");
    done = true;
    release.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(e, EINVAL);
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t.messages.lines, (std::vector<std::string>{"Строка 1, не могу открыть `" + fifo +
                                                          "' - Invalid argument"}));
}

TEST(Tokenizer, IncludeLoopIsRefused) {
    TempDir dir;
    const std::string self = dir / "self.ctl";
    dir.write("self.ctl", "t @(" + self + ")\n");
    Tokens t = tokenize("@(" + self + ") end");
    // The nesting stops at its limit with an ordinary "cannot open" message.
    EXPECT_EQ(t.tokens.size(), kCfgIncludeDepth + 1); // one "t" per file taken in, and "end"
    EXPECT_EQ(t.tokens.back(), "end");
    bool refused = false;
    for (const auto& m : t.messages.lines)
        refused = refused || m.find("Too many levels of symbolic links") != std::string::npos;
    EXPECT_TRUE(refused) << t.messages.all();
}
