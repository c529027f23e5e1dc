#include "config/change_watch.h"

#include <sys/stat.h>

#include "core/helpers.h"
#include "core/log.h"
#include "platform/cp866.h"

namespace kolok {

CfgFile::Stamp CfgFile::examine(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return {};
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

CfgFile::CfgFile(std::string name) : name_(std::move(name)) {
    const Stamp s = examine(name_);
    seconds_ = s.seconds;
    nanoseconds_ = s.nanoseconds;
}

bool CfgFile::needReRead(Log* log) const {
    const Stamp now = examine(name_);
    if (now == Stamp{seconds_, nanoseconds_}) return false;
    if (log) logMessage(*log, CP_FMT("Файл `%s' изменен, требуется перечитать", name_.c_str()));
    return true;
}

std::int32_t CfgFile::hashValue() const {
    return STRHASH(name_);
}

bool CfgFile::isEqual(const CfgFile& o) const {
    return name_.size() == o.name_.size() && BEGIN(name_, o.name_);
}

void CfgFile::printOn(std::ostream& out) const {
    out << "{Name:" << name_ << "}{MTime:" << modificationTime() << "}\n";
}

bool CfgFileList::needReRead(Log* log) const {
    for (const CfgFile& f : files_)
        if (f.needReRead(log)) return true;
    return false;
}

} // namespace kolok
