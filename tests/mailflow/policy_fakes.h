// Fakes of the call policy's collaborators: hour windows in UTC, a nodelist map, a fixed clock.
#pragma once

#include <ctime>
#include <map>
#include <memory>

#include "mailflow/node_config.h"

namespace kolok::mftest {

// Hours [from, to) of every day, UTC; from == to means every hour.
class HoursWindow : public CallWindow {
  public:
    HoursWindow(int from, int to, bool valid = true) : from_(from), to_(to), valid_(valid) {}
    bool valid() const override { return valid_; }
    bool inside(std::time_t t) const override {
        std::tm tm;
        gmtime_r(&t, &tm);
        if (from_ == to_) return true;
        return from_ < to_ ? tm.tm_hour >= from_ && tm.tm_hour < to_
                           : tm.tm_hour >= from_ || tm.tm_hour < to_;
    }
    void printOn(std::ostream& out) const override {
        out << "{Hours:" << from_ << "-" << to_ << "}";
    }

  private:
    int from_, to_;
    bool valid_;
};

inline Window hours(int from, int to, bool valid = true) {
    return std::make_shared<HoursWindow>(from, to, valid);
}

// 2026-12-22 at the given UTC hour and minute.
inline std::time_t utcAt(int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 22;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

// A policy wired to a nodelist map and a settable clock; windows from time flags: "CM" gives
// an always-open window, any other an invalid one.
struct PolicyFixture {
    std::map<FIDOAddress, CacheItem> nodelist;
    std::time_t now = utcAt(12);
    NodePolicy policy;
    PolicyFixture() {
        policy.zmh = hours(9, 10);
        policy.lookup = [this](const FIDOAddress& a) -> std::optional<CacheItem> {
            auto it = nodelist.find(FIDOAddress(a.zone, a.net, a.node, a.point));
            if (it == nodelist.end()) return std::nullopt;
            return it->second;
        };
        policy.windowFromFlags = [](const std::string& f) -> Window {
            if (f.find("CM") != std::string::npos) return hours(0, 0);
            return hours(0, 0, false);
        };
        policy.clock = [this] { return now; };
    }
    // Lists the address with a nodelist line: keyword, phone and the flags field.
    void list(const FIDOAddress& a, const std::string& phone, const std::string& flags = "CM",
              const std::string& keyword = "") {
        std::string line = keyword + "," + std::to_string(a.point ? a.point : a.node) +
                           ",Some_BBS,City,Some_Sysop," + phone + ",9600" +
                           (flags.empty() ? "" : "," + flags);
        nodelist[FIDOAddress(a.zone, a.net, a.node, a.point)] =
            CacheItem(static_cast<std::int16_t>(a.zone), static_cast<std::int16_t>(a.net),
                      static_cast<std::int16_t>(a.node), static_cast<std::int16_t>(a.point), line);
    }
};

} // namespace kolok::mftest
