// A scripted modem on the master side of a pseudo-terminal: it echoes what the line sends,
// collects command lines and answers each with what the script returns. Its carrier and the
// DTR/RTS lines it sees are shared with PtySerial, the serial device on the slave side whose
// modem-control requests (which a pseudo-terminal lacks) come here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial_device.h"

namespace kolok::test {

class FakeModem {
  public:
    // Called with each command line (without CR); returns the bytes to answer with.
    using Script = std::function<std::string(FakeModem&, const std::string& line)>;

    explicit FakeModem(Script script) : script_(std::move(script)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // ptsname_r: rigs are built side by side in threads, and ptsname's one shared buffer
        // could hand a rig the terminal of another.
        char name[128];
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
            ::ptsname_r(master_, name, sizeof name) == 0)
            slave_ = name;
        thread_ = std::thread([this] { run(); });
    }
    ~FakeModem() {
        stop_ = true;
        thread_.join();
        if (master_ >= 0) ::close(master_);
    }

    const std::string& slavePath() const { return slave_; }
    std::atomic<bool> echo{true};
    std::atomic<bool> dcd{false};
    std::atomic<bool> dtr{false};
    std::atomic<int> dtrDrops{0};

    // Bytes sent to the line, unasked.
    void send(const std::string& text) {
        if (::write(master_, text.data(), text.size()) < 0) return;
    }
    // Everything the line has sent so far.
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void run() {
        std::string line;
        char buf[256];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                // No one has the slave side open (EIO): poll reports the hang-up at once, so
                // wait a little instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                char c = buf[i];
                {
                    std::lock_guard lock(mutex_);
                    received_ += c;
                }
                // The line is recorded before its echo goes back, so that a caller that has
                // seen the echo finds it.
                if (c == '\r') {
                    {
                        std::lock_guard lock(mutex_);
                        lines_.push_back(line);
                    }
                    if (echo) send("\r\n");
                    std::string reply = script_(*this, line);
                    line.clear();
                    if (!reply.empty()) send(reply);
                } else {
                    if (echo) send(std::string(1, c));
                    if (c != '\n') line += c;
                }
            }
        }
    }

    Script script_;
    int master_ = -1;
    std::string slave_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::vector<std::string> lines_;
};

// The serial device on the pseudo-terminal, with its modem-control lines wired to the fake.
class PtySerial : public SerialDevice {
  public:
    // Its UUCP lock goes to the temporary directory, not the system's.
    explicit PtySerial(FakeModem& fake)
        : SerialDevice(fake.slavePath(), std::filesystem::temp_directory_path().string()),
          fake_(fake) {}

  protected:
    int modemLines(unsigned long request, int* bits) override {
        if (request == TIOCMGET) {
            *bits = (fake_.dcd ? TIOCM_CAR : 0) | TIOCM_CTS | (fake_.dtr ? TIOCM_DTR : 0) |
                    (rts_ ? TIOCM_RTS : 0);
            return 0;
        }
        const bool on = request == TIOCMBIS;
        if (*bits & TIOCM_DTR) {
            if (fake_.dtr && !on) {
                ++fake_.dtrDrops;
                fake_.dcd = false; // a modem hangs up when DTR drops
            }
            fake_.dtr = on;
        }
        if (*bits & TIOCM_RTS) rts_ = on;
        return 0;
    }

  private:
    FakeModem& fake_;
    bool rts_ = false;
};

} // namespace kolok::test
