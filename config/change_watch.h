// The configuration change watch: every configuration-like file the mailer opened is
// remembered with its modification time; the main loop asks from time to time whether one of
// them changed, and a change ends the run so that the mailer is started again.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/object.h"

namespace kolok {

class Log;

class CfgFile : public Object {
  public:
    explicit CfgFile(std::string name);

    const std::string& name() const { return name_; }
    // Seconds since 1970; 0 when the file could not be examined.
    std::int32_t modificationTime() const { return static_cast<std::int32_t>(seconds_); }

    // Examines the file again; on a change logs "Файл `name' изменен, требуется перечитать"
    // (when log is given) and answers true.
    bool needReRead(Log* log) const;

    std::int32_t hashValue() const;
    bool isEqual(const CfgFile& o) const; // names equal without regard to case
    int isA() const override { return 269; }
    const char* nameOf() const override { return "CfgFile"; }
    void printOn(std::ostream& out) const override; // "{Name:...}{MTime:...}" and a line end

  private:
    struct Stamp {
        std::int64_t seconds = 0;
        long nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp examine(const std::string& name);

    std::string name_;
    std::int64_t seconds_ = 0;
    long nanoseconds_ = 0; // a change within the same second is still a change
};

class CfgFileList {
  public:
    // Appends an entry; names are not checked for duplicates, a missing file gets time 0.
    void registerFile(const std::string& name) { files_.emplace_back(name); }
    // Asks the entries in registration order and stops at the first that changed.
    bool needReRead(Log* log) const;

    std::size_t size() const { return files_.size(); }
    const std::vector<CfgFile>& files() const { return files_; }
    void clear() { files_.clear(); }

  private:
    std::vector<CfgFile> files_;
};

} // namespace kolok
