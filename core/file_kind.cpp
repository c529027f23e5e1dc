#include "core/file_kind.h"

#include "platform/cp866.h"

namespace kolok {

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

int outboundFileKind(std::string_view ext) {
    if (ext.size() != 3) return KindOther;
    char l = upper(ext[0]), a = upper(ext[1]), b = upper(ext[2]);
    if (l == 'R' && a == 'E' && b == 'Q') return KindRequest;
    // Direct (D) is what other Unix tools write for attaches and polls: it is called like
    // normal mail.
    if (a == 'L' && b == 'O' && std::string_view("CDFHIN").find(l) != std::string_view::npos)
        return KindList;
    if (a == 'U' && b == 'T' && std::string_view("CDHINO").find(l) != std::string_view::npos)
        return KindPacket;
    return KindOther;
}

bool tossedByExtension(std::string_view name) {
    if (name.size() < 4 || name[name.size() - 4] != '.') return false;
    char a = upper(name[name.size() - 3]), b = upper(name[name.size() - 2]),
         c = upper(name[name.size() - 1]);
    return (a == 'P' && b == 'K' && c == 'T') || (a == 'T' && b == 'I' && c == 'C');
}

const char* MSGOFFILETYPE(std::string_view name, FILETYPE* type) {
    FILETYPE t = FileOther;
    if (name.size() >= 4) {
        std::string_view e = name.substr(name.size() - 4);
        char a = upper(e[1]), b = upper(e[2]), c = upper(e[3]);
        if (e[0] == '.' && a == 'P' && b == 'K' && c == 'T') {
            t = FileMail;
        } else if (e[0] == '.' && a == 'R' && b == 'E' && c == 'Q') {
            t = FileRequest;
        } else if (e[0] == '.') {
            static const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
            for (const char* d : kDays)
                if (a == d[0] && b == d[1]) t = FileEchoMail;
        }
    }
    if (type) *type = t;
    switch (t) {
    case FileMail:
        return "почта"_cp;
    case FileEchoMail:
        return "эхо-почта"_cp;
    case FileOther:
        return "файл"_cp;
    case FileRequest:
        return "запрос"_cp;
    default:
        return "*неизвестно что*"_cp;
    }
}

} // namespace kolok
