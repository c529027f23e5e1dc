// The Zmodem receiver: a whole batch into one inbound directory, each file through the resume
// bookkeeping, each good subpacket handed to a sink (the write-behind file processor).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "transfer/receive_sink.h"
#include "transfer/resume_base.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_framing.h"

namespace kolok {

// Free bytes on the file system of a directory; -1 when the query failed (errno set).
using FreeSpaceQuery = std::function<long long(const std::string& dir)>;
long long freeSpaceOf(const std::string& dir);

class ZReceiver {
  public:
    ZReceiver(ZFraming& z, TransferProgress& progress, TransferStats& stats, ResumeBase& resume,
              ReceiveSink& sink)
        : z_(z), progress_(progress), stats_(stats), resume_(resume), sink_(sink) {}

    // inbound: directory (with or without the trailing '/'); list: the received-files list or
    // none. Returns 0 when the batch ended normally, -1 when it failed.
    int Get_Zmodem(const std::string& inbound, std::FILE* list, int variant, bool skipAll);

    void setCpsMinimum(int cps) { zCpsMinimum_ = cps; }
    void setFreeSpaceQuery(FreeSpaceQuery q) { freeSpace_ = std::move(q); }

    // Longest announced file information accepted (a ZFILE subpacket).
    static constexpr int kMaxFileInfo = 8192;
    static constexpr int kMaxAttention = 32;
    static constexpr int kErrorBudget = 40;
    // Times the same refused file may be offered again before the batch is given up.
    static constexpr int kMaxRefusedRepeats = 5;
    // RZ_ReceiveFile's result when the sender offered another file in the middle of this one.
    static constexpr int kNextFile = 1000;
    // Data accepted past an announced size: a file that grew while it was sent.
    static constexpr long long growthMargin(long long size) { return 65536 + size / 16; }

  private:
    // The file announced: opened for writing, to be skipped, refused (ZFERR) or failed.
    enum class OpenResult { Open, Skip, Refuse, Fail };
    // A good subpacket: written, the write failed, the operator's skip key, or the transfer
    // stopped (Esc, the minimum speed, the session's time), or data past the announced size.
    enum class SaveResult { Saved, WriteFailed, SkipKey, Stop, TooLong };

    int RZ_InitReceiver();
    void RZ_AckFinish();
    int RZ_ReceiveBatch();
    [[nodiscard]] OpenResult RZ_GetHeader();
    int RZ_ReceiveFile();
    [[nodiscard]] SaveResult RZ_SaveData();
    // The minimum speed (after its grace time) or the session's time limit has run out;
    // pending: bytes of a subpacket still being read.
    bool limitsOver(long pending);
    void failInit(const char* reason, bool frame);
    void attentionAndPurge();
    void stopSink() { static_cast<void>(sink_.stop()); }

    ZFraming& z_;
    TransferProgress& progress_;
    TransferStats& stats_;
    ResumeBase& resume_;
    ReceiveSink& sink_;
    FreeSpaceQuery freeSpace_ = &freeSpaceOf;

    std::string inbound_;
    std::FILE* list_ = nullptr;
    bool listWhole_ = false; // the file ended with its ZEOF: it is listed once it has its name
    bool skipAll_ = false;
    int zCpsMinimum_ = 0;
    int hdrType_ = ZRINIT;
    int fileFlags_ = 0; // ZF0 of the ZFILE header
    bool fileCrc32_ = false;
    bool textMode_ = false;
    bool sizeAnnounced_ = false;
    long long dataLimit_ = 0; // data accepted of the file at most
    std::uint8_t attn_[36] = {};
    ReceiveTarget target_;
    std::int32_t startOffset_ = 0;
    std::int32_t rxOffset_ = 0;
    std::string offered_;  // the name of the file last offered
    std::string fileInfo_; // the ZFILE information of the file being received
    std::string lastRefused_;
    int refusedRepeats_ = 0;
};

} // namespace kolok
