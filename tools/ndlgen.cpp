// ndlgen: writes a synthetic FTS-5000 nodelist (and optionally a point list) of any size, with
// zones, regions, hosts, hubs, Pvt/Hold/Down lines, comments and odd spacing, for tests and
// benchmarks. The output depends only on the options (the same seed gives the same lists).
//
//   ndlgen [-l lines] [-s bytes] [-z zones] [-r seed] [-n] [-Z] [-p pointlist] [-e expect] out
//
//   -l  stop after at least this many lines (default 1000)     -s  or at least this many bytes
//   -z  zones (default 3)    -r  seed (default 1)   -n  LF line ends (default CR LF)
//   -Z  end the nodelist with Ctrl-Z
//   -p  also write a point list (Boss and Point lines) for some of the nodes
//   -e  write one line per listed address: "zone:net/node[.point] list offset", where list is
//       0 for the nodelist and 1 for the point list, offset the byte offset of its line
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

struct Output {
    std::FILE* file = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t lines = 0;
    const char* eol = "\r\n";
    void line(const std::string& text) {
        std::fputs(text.c_str(), file);
        std::fputs(eol, file);
        offset += text.size() + std::strlen(eol);
        ++lines;
    }
};

struct Generator {
    std::mt19937 rng;
    Output ndl, pts;
    std::FILE* expect = nullptr;
    bool points = false;

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng() % n); }

    void listed(const std::string& address, int list, std::uint64_t offset) {
        if (expect)
            std::fprintf(expect, "%s %d %llu\n", address.c_str(), list,
                         static_cast<unsigned long long>(offset));
    }

    std::string phone() {
        return "7-" + std::to_string(800 + pick(200)) + "-" +
               std::to_string(1000000 + pick(8999999));
    }

    std::string flags() {
        static const char* kFlags[] = {"CM",
                                       "XA",
                                       "XX",
                                       "V32B",
                                       "V34",
                                       "VFC",
                                       "ZYX",
                                       "IBN",
                                       "MO",
                                       "V42B",
                                       "H16",
                                       "XW",
                                       "INA:fido.example"};
        std::string f;
        const unsigned n = 1 + pick(5);
        for (unsigned i = 0; i < n; ++i)
            f += std::string(",") + kFlags[pick(sizeof kFlags / sizeof *kFlags)];
        if (pick(4) == 0) { // user flags with working hours
            static const char* kUser[] = {"TAB", "Tcx", "WIJ", "NEC", "REC", "TXa"};
            f += ",U";
            for (unsigned i = 0, m = 1 + pick(3); i < m; ++i)
                f += std::string(",") + kUser[pick(6)];
        }
        return f;
    }

    // A little odd spacing and comments between the lines, as real lists have.
    void noise() {
        switch (pick(60)) {
        case 0:
            ndl.line(";S Segment comment " + std::to_string(pick(1000)));
            break;
        case 1:
            ndl.line("");
            break;
        case 2:
            ndl.line("   \t ");
            break;
        case 3:
            ndl.line(";");
            break;
        default:
            break;
        }
    }

    std::string system(const char* kind, unsigned n) {
        return std::string(kind) + std::to_string(n);
    }

    void entry(const std::string& keyword, unsigned number, const std::string& address,
               const std::string& name, bool unpublished) {
        std::string text = keyword + "," + std::to_string(number) + "," + name + ",Some_City_" +
                           std::to_string(pick(100)) + ",Sysop_" + std::to_string(pick(10000)) +
                           "," + (unpublished ? std::string("-Unpublished-") : phone()) + "," +
                           (pick(2) ? "9600" : "33600") + flags();
        switch (pick(40)) {
        case 0:
            text += "   "; // trailing blanks
            break;
        case 1:
            text += " ;comment after the line";
            break;
        default:
            break;
        }
        listed(address, 0, ndl.offset);
        ndl.line(text);
    }

    void pointsOf(unsigned zone, unsigned net, unsigned node) {
        const std::string boss =
            std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
        pts.line(";A Points of " + boss);
        pts.line("Boss," + boss);
        for (unsigned p = 1, n = 1 + pick(4); p <= n; ++p) {
            listed(boss + "." + std::to_string(p), 1, pts.offset);
            pts.line("Point," + std::to_string(p) + ",Point_" + std::to_string(p) +
                     ",Some_City,Point_Op," + phone() + ",9600,XA");
        }
    }

    void nodes(unsigned zone, unsigned net) {
        unsigned node = 0;
        for (unsigned i = 0, n = 3 + pick(40); i < n; ++i) {
            node += 1 + pick(4);
            const std::string addr =
                std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
            static const char* kKinds[] = {"",     "",     "",    "",    "",     "",
                                           "",     "",     "",    "",    "",     "Pvt",
                                           "Hold", "Down", "Hub", "PVT", "hold", "HUB"};
            const std::string kind = kKinds[pick(sizeof kKinds / sizeof *kKinds)];
            entry(kind, node, addr, system("Node_", node), kind == "Pvt" || kind == "PVT");
            if (points && pick(8) == 0) pointsOf(zone, net, node);
            noise();
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    std::uint64_t lines = 1000, bytes = 0, seed = 1;
    unsigned zones = 3;
    bool lf = false, ctrlZ = false;
    const char* pointList = nullptr;
    const char* expect = nullptr;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ndlgen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-l")
            lines = std::strtoull(value(), nullptr, 10);
        else if (a == "-s")
            bytes = std::strtoull(value(), nullptr, 10);
        else if (a == "-z")
            zones = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (a == "-r")
            seed = std::strtoull(value(), nullptr, 10);
        else if (a == "-n")
            lf = true;
        else if (a == "-Z")
            ctrlZ = true;
        else if (a == "-p")
            pointList = value();
        else if (a == "-e")
            expect = value();
        else if (a[0] != '-' && !out)
            out = argv[i];
        else {
            std::fprintf(stderr,
                         "usage: ndlgen [-l lines] [-s bytes] [-z zones] [-r seed] [-n] [-Z] "
                         "[-p pointlist] [-e expect] out\n");
            return 2;
        }
    }
    if (!out || zones == 0 || zones > 4095) {
        std::fprintf(stderr, "ndlgen: no output file (or zones not 1..4095)\n");
        return 2;
    }
    Generator g;
    g.rng.seed(static_cast<std::mt19937::result_type>(seed));
    g.ndl.file = std::fopen(out, "wb");
    if (!g.ndl.file) return std::perror(out), 1;
    if (lf) g.ndl.eol = g.pts.eol = "\n";
    if (pointList) {
        g.pts.file = std::fopen(pointList, "wb");
        if (!g.pts.file) return std::perror(pointList), 1;
        g.points = true;
    }
    if (expect) {
        g.expect = std::fopen(expect, "wb");
        if (!g.expect) return std::perror(expect), 1;
    }

    auto done = [&] { return bytes ? g.ndl.offset >= bytes : g.ndl.lines >= lines; };
    const std::uint64_t perZone = (bytes ? bytes : lines) / zones;
    g.ndl.line(";A Synthetic nodelist for testing");
    g.ndl.line(";A");
    for (unsigned z = 1; z <= zones && !done(); ++z) {
        const std::uint64_t zoneEnd = (bytes ? g.ndl.offset : g.ndl.lines) + perZone;
        auto zoneDone = [&] {
            return z < zones ? (bytes ? g.ndl.offset : g.ndl.lines) >= zoneEnd : done();
        };
        const std::string zs = std::to_string(z);
        g.entry(z % 2 ? "Zone" : "ZONE", z, zs + ":" + zs + "/0", "Zone_" + zs + "_Coordinator",
                false);
        g.nodes(z, z);
        unsigned net = 100;
        for (unsigned region = 10; !zoneDone(); ++region) {
            g.ndl.line(";S Region " + std::to_string(region));
            g.entry("Region", region, zs + ":" + std::to_string(region) + "/0",
                    "Region_" + std::to_string(region), false);
            g.nodes(z, region);
            // The last region of a zone takes what is left.
            for (unsigned h = 0, n = region < 99 ? 1 + g.pick(30) : 0xFFFFFFFFu;
                 h < n && !zoneDone() && net < 32000; ++h) {
                net += 1 + g.pick(8);
                g.entry(g.pick(10) ? "Host" : "host", net, zs + ":" + std::to_string(net) + "/0",
                        "Net_" + std::to_string(net), false);
                g.nodes(z, net);
            }
            if (net >= 32000 || region >= 4000) break;
        }
    }
    if (ctrlZ) std::fputc('\x1a', g.ndl.file);
    bool ok = std::fclose(g.ndl.file) == 0;
    if (g.pts.file) ok = std::fclose(g.pts.file) == 0 && ok;
    if (g.expect) ok = std::fclose(g.expect) == 0 && ok;
    return ok ? 0 : 1;
}
