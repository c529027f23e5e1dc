// The receive-resume bookkeeping: decides for every file about to be received whether it is new,
// a continuation of a partial file, already here or an unwanted request; picks the name the data
// is written to (a partial file under "Temp/" of the target directory); at the file's end moves
// it into place or keeps or deletes the partial file. With BaseName a base file of fixed records
// remembers the partial files; without it the partial file keeps the target's name and carries
// the sender's file time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/unique_fd.h"
#include "transfer/zmodem_options.h"

namespace kolok {

// The file the receiver is about to write, shared with the resume bookkeeping.
struct ReceiveTarget {
    std::string path;      // target path; may be replaced by the temporary name
    std::string finalName; // the name shown and listed
    std::int64_t size = 0; // announced size
    std::int32_t time = 0; // announced modification time
    bool resuming = false;
    bool continueFile = false; // open mode "r+b" (continue) rather than "w+b"
    bool discard = false;      // a failed file's part is not kept for a resume
};

// One record of the base file.
struct ResumeRecord {
    std::uint8_t inUse = 0;
    std::uint32_t lastUpdate = 0;
    std::int32_t fileTime = 0;
    std::int32_t size = 0;
    std::string tempName;   // up to 299 characters
    std::string targetName; // up to 299 characters

    static constexpr std::size_t kSize = 613;
    static constexpr std::size_t kNameField = 300;
    void encode(std::uint8_t* out) const;
    static ResumeRecord decode(const std::uint8_t* in);
};

class ResumeBase {
  public:
    ResumeBase(Log& log, const ZmodemOptions& options) : log_(log), options_(options) {}
    ~ResumeBase();

    // 0 go on (target.path may now be the temporary name), 5 skip the file, -1 the base failed.
    int startReceiveRecover(ReceiveTarget& target);
    // result 0: the file is complete; -1: it failed.
    void endReceiveRecover(ReceiveTarget& target, int result);
    bool active() const { return active_; }

    // The start-up check on its own thread; receptions wait for it to end.
    void startCheck();
    void waitCheck();
    void checkBase();

    int openBase(int open);
    int addToBase(ResumeRecord& record);
    int removeFromBase();
    // A record keeps the low 32 bits of a size.
    int findInBase(std::int64_t size, std::int32_t time, const std::string& name);

    // The seam for the present time (seconds since 1970), for tests of the naming.
    std::uint32_t (*now)() = &systemNow;
    static std::uint32_t systemNow();

  private:
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool requestForUs(const std::string& baseName) const;
    int startBase(ReceiveTarget& target);
    int startPlain(ReceiveTarget& target);
    void endBase(ReceiveTarget& target, int result);
    void endPlain(ReceiveTarget& target, int result);
    bool writeRecordAt(long position, const ResumeRecord& record);
    void setTimes(const std::string& path, std::int32_t time);
    // Creates the partial file of the plain variant and gives it the sender's time as its
    // access time, so that it still matches after a crash.
    void markPartial(const std::string& path, std::int32_t time);
    bool discardPartial(const std::string& target) const;
    void removeFile(const std::string& path);

    Log& log_;
    const ZmodemOptions& options_;
    UniqueFile base_;
    long recordPos_ = 0;
    ResumeRecord current_;
    std::string wasFileName_;
    bool haveWas_ = false;
    bool active_ = false;

    std::mutex checkMutex_;
    std::condition_variable checkDone_;
    bool checking_ = false;
    std::thread checkThread_;
};

} // namespace kolok
