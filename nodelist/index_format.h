// The nodelist index file, shared by the indexer (which writes it) and the mailer's lookup
// (which reads it). All numbers are little-endian.
//
//   offset 0           u16 zone count Z, Z × {u16 zone, u32 offset of the zone's net table}
//   offset 2 + 6·Z     u8 nodelist count N, N × {u8 length, name bytes}
//   then, in address order, per net a node block and after a zone's last block its net table:
//     node block       u16 record count C, C × {u16 point, u16 node, u32 location}
//     net table        u16 net count M, M × {u16 net, u32 offset of the net's node block}
//
// A location is nodelist number (0-based) × 2^24 + byte offset of the line in that nodelist.
// The files are named "KolokNdl." and a generation of at least three base-36 digits; the
// newest generation is the one in use, older ones stay while a mailer holds them (shared lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolok::ndx {

inline constexpr std::string_view kIndexPrefix = "KolokNdl.";

inline constexpr std::size_t kZoneRecordSize = 6;
inline constexpr std::size_t kNetRecordSize = 6;
inline constexpr std::size_t kNodeRecordSize = 8;

// A location holds the line's byte offset in 24 bits and the nodelist number in 8.
inline constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 24;
inline constexpr std::size_t kMaxNodelists = 255;       // u8 count in the header
inline constexpr std::size_t kMaxNodelistName = 255;    // u8 length per name
inline constexpr std::size_t kMaxBlockRecords = 0xFFFF; // u16 record count per node block

inline constexpr std::uint32_t makeLocation(std::uint32_t nodelist, std::uint32_t offset) {
    return (nodelist << 24) | (offset & 0xFFFFFF);
}
inline constexpr std::uint32_t locationNodelist(std::uint32_t location) {
    return location >> 24;
}
inline constexpr std::uint32_t locationOffset(std::uint32_t location) {
    return location & 0xFFFFFF;
}

// Generation text: base 36 ("0"-"9", "a"-"z"), zero-padded to three digits.
std::string generationText(std::uint32_t generation);
// The generation an extension stands for when it reads completely as a base-36 number (either
// letter case); none otherwise.
std::optional<std::uint32_t> parseGeneration(std::string_view extension);
// "KolokNdl." + generationText.
std::string indexFileName(std::uint32_t generation);

struct GenerationFile {
    std::string path;                        // directory + name
    std::optional<std::uint32_t> generation; // none: the extension is not a base-36 number
};
// Every "KolokNdl.*" file of a directory (empty: the current one).
std::vector<GenerationFile> listIndexFiles(const std::string& directory);
// Path of a name inside a directory (empty directory: the name itself).
std::string pathIn(const std::string& directory, const std::string& name);

inline void putU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void patchU16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
inline std::uint16_t getU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t getU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace kolok::ndx
