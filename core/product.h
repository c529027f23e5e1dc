// The product's name texts, shown in the banner, the log's start line and the dump header.
#pragma once

namespace kolok::product {

inline constexpr const char* kTitle = "The Kolok!";
inline constexpr const char* kVersion = "V1.0 Linux Rev. bI200";
inline constexpr const char* kSerial = "KL-Eval";
inline constexpr const char* kCredit = "FTN mailer for Linux";

} // namespace kolok::product
