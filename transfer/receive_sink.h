// Where the receiver's data goes. The receiver only parses the line and hands each good
// subpacket over; a sink writes it. WriteBehindSink writes on its own thread (the file
// processor) so that the line keeps being read while the disk works.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/port.h"
#include "platform/unique_fd.h"

namespace kolok {

class ReceiveSink {
  public:
    virtual ~ReceiveSink() = default;
    // Opens path: continueFile keeps its contents ("r+b"), otherwise it is created or
    // emptied ("w+b"); textMode turns on the CR/LF conversion. Returns 0, kNotAFile, or an
    // errno value. length is the file's length after opening.
    virtual int start(const std::string& path, bool continueFile, bool textMode, long& length) = 0;
    // Takes a block (copied; the caller's buffer is free again on return); 0, or -1 once a
    // write has failed.
    virtual int handOff(const std::uint8_t* data, int length) = 0;
    // Writes everything still queued and closes the file: 0, or -1 when a write failed
    // (the file is not whole).
    virtual int stop() = 0;
    virtual bool active() const = 0;

    static constexpr int kNotAFile = -2;
};

// Bytes of one file after the text conversion of a ZCNL file: LF alone becomes CR LF, a
// character after a lone CR gets an LF before it, nothing is kept from a 0x1A on.
class TextConverter {
  public:
    void reset() {
        ended_ = false;
        last_ = 0;
    }
    void convert(const std::uint8_t* data, int length, std::vector<std::uint8_t>& out);

  private:
    bool ended_ = false;
    int last_ = 0;
};

class WriteBehindSink : public ReceiveSink {
  public:
    // hold: the port whose RTS is dropped while a block is written (none: not held).
    WriteBehindSink(Log& log, Port* hold = nullptr, int niceDelta = 0)
        : log_(log), hold_(hold), niceDelta_(niceDelta) {}
    ~WriteBehindSink() override { static_cast<void>(stop()); }

    int start(const std::string& path, bool continueFile, bool textMode, long& length) override;
    int handOff(const std::uint8_t* data, int length) override;
    int stop() override;
    bool active() const override { return fd_.valid(); }

    // Blocks are gathered into chunks of this size, and a chunk is what the thread writes:
    // one wake-up and one write per chunk instead of per subpacket.
    static constexpr std::size_t kChunkSize = 256 * 1024;
    // Chunks waiting in the queue before handOff waits for the thread (memory bound).
    static constexpr std::size_t kQueueLimit = 8;

  private:
    struct Item {
        int request; // 0 data, 255 end
        std::vector<std::uint8_t> data;
    };
    void run();
    void queueChunk(); // hands the gathered chunk to the thread
    bool writeAll(const std::uint8_t* data, std::size_t length);

    Log& log_;
    Port* hold_;
    int niceDelta_;
    UniqueFd fd_;
    std::string path_;
    bool textMode_ = false;
    TextConverter text_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::vector<std::uint8_t> chunk_;              // being gathered (receiving thread only)
    std::vector<std::vector<std::uint8_t>> spare_; // written chunks for reuse
    std::atomic<bool> writeError_{false};
    static std::atomic<int> threadCount_; // sinks of two sessions in one process count together
};

} // namespace kolok
