// The start-up check of the resume base on its own thread: records of partial files that are
// gone are freed, the others kept, and a reception that starts meanwhile waits for the check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/transfer/test_ports.h"
#include "transfer/resume_base.h"

namespace kolok::test {
namespace {

std::string record(const ResumeRecord& r) {
    std::string raw(ResumeRecord::kSize, '\0');
    r.encode(reinterpret_cast<std::uint8_t*>(raw.data()));
    return raw;
}

TEST(ResumeCheck, FreesRecordsOfVanishedFilesWhileReceptionsWait) {
    TempDir dir("kolok-resume");
    std::ofstream(dir.str() + "/kept.tmp") << "partial";
    ResumeRecord gone, kept, unused;
    gone.inUse = kept.inUse = 1;
    gone.size = kept.size = 100;
    gone.tempName = dir.str() + "/gone.tmp";
    gone.targetName = dir.str() + "/gone.bin";
    kept.tempName = dir.str() + "/kept.tmp";
    kept.targetName = dir.str() + "/kept.bin";
    const std::string base = dir.str() + "/resume.base";
    std::ofstream(base, std::ios::binary) << record(gone) << record(kept) << record(unused);

    RecordingLog log;
    ZmodemOptions o;
    o.BaseName = base;
    ResumeBase resume(log, o);
    resume.startCheck();
    // Two threads reach the point where a reception waits for the check.
    std::thread other([&] { resume.waitCheck(); });
    resume.waitCheck();
    other.join();

    std::ifstream in(base, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(raw.size(), 3 * ResumeRecord::kSize);
    auto at = [&](int i) {
        return ResumeRecord::decode(reinterpret_cast<const std::uint8_t*>(raw.data()) +
                                    i * ResumeRecord::kSize);
    };
    EXPECT_EQ(at(0).inUse, 0);
    EXPECT_EQ(at(1).inUse, 1);
    EXPECT_EQ(at(1).tempName, kept.tempName);
    EXPECT_EQ(at(2).inUse, 0);
}

// A "Temp/" planted as a link (with or without the resume base) would carry the received data
// out of the inbound: the file is not taken.
TEST(ResumeCheck, TempPlantedAsALinkIsRefused) {
    for (const bool withBase : {false, true}) {
        TempDir dir("kolok-resume");
        std::filesystem::create_directories(dir.str() + "/in");
        std::filesystem::create_directories(dir.str() + "/elsewhere");
        std::filesystem::create_directory_symlink(dir.str() + "/elsewhere", dir.str() + "/in/Temp");
        RecordingLog log;
        ZmodemOptions o;
        if (withBase) o.BaseName = dir.str() + "/resume.base";
        ResumeBase resume(log, o);
        ReceiveTarget t;
        t.path = t.finalName = dir.str() + "/in/file.zip";
        t.size = 10;
        EXPECT_NE(resume.startReceiveRecover(t), 0) << withBase << " " << t.path;
    }
}

} // namespace
} // namespace kolok::test
