// Reply netmail: a type-2 mail packet holding one message from our default address to a
// remote system, put into the outbound as that address's R packet (base name + ".rut"), where
// the session batch sends it in the same session. Used for file request answers, notices of
// interrupted answers and the password violation notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/log.h"
#include "core/product.h"
#include "mailflow/outbound.h"

namespace kolok {

// Fixed sizes of the type-2 packet and its packed message.
inline constexpr std::size_t kPacketHeaderSize = 58;
inline constexpr std::size_t kPacketPasswordSize = 8;
// Name fields of a packed message, with their terminating zero (FTS-0001 limits).
inline constexpr std::size_t kMessageToLimit = 36;
// Longest origin line: " * Origin: " name " (" address ")".
inline constexpr std::size_t kOriginLineLimit = 78;
// Most of the Policy text file that goes into one reply.
inline constexpr std::size_t kPolicyTextLimit = 32768;

// What the message is about: chooses its sender and subject.
enum class ReplyKind {
    Freq,     // "Kolok! FREQ Processor" / "Reply to Your FREQ"
    Security, // "Kolok! Security Processor" / "Password violation"
};

// Limits and usage of the file request server for the requesting address. Limits are in
// kilobytes and minutes (0 = no limit); usage in bytes and seconds.
struct ReplyLimits {
    std::uint32_t sessionSize = 0, sessionTime = 0;
    std::uint32_t daySize = 0, dayTime = 0;
    std::uint32_t weekSize = 0, weekTime = 0;
    std::uint32_t monthSize = 0, monthTime = 0;
    std::uint32_t dayBytes = 0, daySeconds = 0;
    std::uint32_t weekBytes = 0, weekSeconds = 0;
    std::uint32_t monthBytes = 0, monthSeconds = 0;
};

// The collaborators and values a reply needs. Start-up fills it from the settings and the
// session; tests fill it directly.
struct ReplyOptions {
    FIDOAddress origin;     // our default address
    std::string systemName; // `Name` of our own identity
    std::string policy;     // `Policy` text file, empty for none
    std::string productTitle = product::kTitle;
    std::string versionText = product::kVersion;
    std::string serialText = product::kSerial;
    // Wall clock (seconds since 1970); std::time when empty.
    std::function<std::time_t()> now;
};

class Settings;
// The options as the settings give them: the default address, the EMSI `System` name and the
// FREQ `Policy` file.
ReplyOptions replyOptions(const Settings& settings);

class ReplyWriter {
  public:
    ReplyWriter(Log& log, const Outbound& outbound, ReplyOptions options);

    // Connect speed of the current session, written into the packet header.
    void setConnectSpeed(std::uint32_t speed) { connectSpeed_ = speed; }

    // Writes the packet (replacing an older R packet of the address, creating a point's
    // directory). Returns 0 when written or when the destination has no outbound base name
    // (nothing to do), 1 on a file error (logged).
    int writeReply(ReplyKind kind, const ReplyLimits* limits, const char* password,
                   std::string_view sysopName, const FIDOAddress& destination,
                   std::string_view body) const;

    // The packet's bytes, as writeReply would write them at time `when`.
    std::string buildPacket(ReplyKind kind, const ReplyLimits* limits, const char* password,
                            std::string_view sysopName, const FIDOAddress& destination,
                            std::string_view body, std::time_t when) const;

    // The limits table that follows the body of a file request answer.
    static std::string limitsTable(const ReplyLimits& limits, const FIDOAddress& destination);

  private:
    std::string messageText(const ReplyLimits* limits, const FIDOAddress& destination,
                            std::string_view body, std::time_t when) const;
    std::string policyText() const;

    Log& log_;
    const Outbound& outbound_;
    ReplyOptions options_;
    std::uint32_t connectSpeed_ = 0;
};

} // namespace kolok
