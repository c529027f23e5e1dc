// Kinds of FTN file names: outbound extensions for the queue scan, and the mail/echomail/request
// classification the transfer lines and the session batch use.
#pragma once

#include <string_view>

namespace kolok {

// Kind of an outbound extension (without the dot) for the queue scan.
enum OutboundKind { KindOther = 0, KindPacket = 1, KindList = 2, KindRequest = 3 };
int outboundFileKind(std::string_view ext);

// A file a tosser picks up by its extension: a mail packet (.pkt) or a file echo's .tic,
// in any case.
bool tossedByExtension(std::string_view name);

// Classification of a file name by its last four characters.
enum FILETYPE { FileMail = 1, FileEchoMail = 2, FileUnknown = 3, FileOther = 4, FileRequest = 5 };
// Noun of the type (CP866): "почта", "эхо-почта", "файл", "запрос", "*неизвестно что*".
const char* MSGOFFILETYPE(std::string_view name, FILETYPE* type = nullptr);

} // namespace kolok
