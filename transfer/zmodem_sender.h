// The Zmodem sender: one file per call, the batch's start and end by sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "transfer/transfer_progress.h"
#include "transfer/zmodem_framing.h"

namespace kolok {

class ZSender {
  public:
    ZSender(ZFraming& z, TransferProgress& progress, TransferStats& stats)
        : z_(z), progress_(progress), stats_(stats) {}
    ~ZSender();

    // path empty: end of batch. sendAs empty: the path's own name. sequence: 0 first file,
    // > 0 later files, -2 end of a batch without files, -1 end after files.
    // Returns 0 sent (or unopenable), 2 skipped by the receiver, 3 file error at the
    // receiver, -1 the transfer failed (the line has been cancelled).
    int Send_Zmodem(const std::string& path, const std::string& sendAs, int sequence, int variant);

    void setCpsMinimum(int cps) { zCpsMinimum_ = cps; }
    bool running() const { return running_; }

    // Largest block for a connect speed, variant and receiver buffer (0 = no limit).
    static int maxBlockFor(std::uint32_t speed, int variant, unsigned receiverBuffer);

  private:
    int ZS_GetReceiverInfo();
    int ZS_SendFile(int infoLength);
    int ZS_SendFileData();
    int ZS_SyncWithReceiver(int seconds);
    void ZS_EndSend();
    int buildFileInfo(const std::string& name, long size, long mtime, bool writable);
    long readAt(std::uint8_t* to, int length); // length bytes at the transmit position
    bool fillAhead(long long at);
    void closeFile();

    ZFraming& z_;
    TransferProgress& progress_;
    TransferStats& stats_;
    UniqueFd file_; // the file being sent
    std::string path_;
    std::int64_t fileSize_ = 0;
    std::int32_t txPos_ = 0;
    std::int32_t startPos_ = 0;
    std::int32_t lastSyncPos_ = 0;
    int retries_ = 20;
    unsigned rxBufLen_ = 0;
    int rxFlags_ = 0;
    int blockLen_ = 1024;
    int maxBlockLen_ = 1024;
    int goodBlocks_ = 0;
    int goodNeeded_ = 1;
    std::int32_t window_ = 0;
    int zCpsMinimum_ = 0;
    bool running_ = false;
    static constexpr std::size_t kReadAhead = 64 * 1024;
    std::vector<std::uint8_t> ahead_; // file bytes from aheadPos_ on
    long long aheadPos_ = 0;
    std::size_t aheadLength_ = 0;
};

} // namespace kolok
