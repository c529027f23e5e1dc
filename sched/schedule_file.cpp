#include "sched/schedule_file.h"

#include <cstdint>

namespace kolok {

namespace {

void put8(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
}
void put16(std::string& out, unsigned v) {
    put8(out, v);
    put8(out, v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putText(std::string& out, const std::optional<std::string>& text) {
    if (!text) return;
    const std::size_t n = text->size() < 0xFFFF ? text->size() : 0xFFFF;
    put16(out, static_cast<unsigned>(n));
    out.append(*text, 0, n);
}

// Reads little-endian values; any read past the end marks the reader short.
class Bytes {
  public:
    explicit Bytes(std::string_view b) : b_(b) {}
    bool shortRead() const { return short_; }
    bool atEnd() const { return pos_ == b_.size(); }
    std::uint32_t get(std::size_t width) {
        if (short_ || b_.size() - pos_ < width) {
            short_ = true;
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
        pos_ += width;
        return v;
    }
    std::string text(std::size_t n) {
        if (short_ || b_.size() - pos_ < n) {
            short_ = true;
            return {};
        }
        std::string s(b_.substr(pos_, n));
        pos_ += n;
        return s;
    }

  private:
    std::string_view b_;
    std::size_t pos_ = 0;
    bool short_ = false;
};

} // namespace

std::string encodeSchedule(const ScheduleDate& date, const std::vector<SchedRecord>& events) {
    std::string out;
    put8(out, date.day);
    put8(out, date.month);
    put16(out, date.year);
    put8(out, date.weekday);
    const std::size_t n = events.size() < 0xFFFF ? events.size() : 0xFFFF;
    put16(out, static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const SchedRecord& r = events[i];
        put16(out, static_cast<std::uint16_t>(r.Type));
        put16(out, static_cast<std::uint16_t>(r.Action));
        put16(out, static_cast<std::uint16_t>(r.Code));
        put16(out, static_cast<std::uint16_t>(r.DayOfWeek));
        put16(out, static_cast<std::uint16_t>(r.DayOfMonth));
        put32(out, static_cast<std::uint32_t>(r.Start));
        put32(out, r.Name ? 1 : 0);
        put32(out, r.Params ? 1 : 0);
        put32(out, static_cast<std::uint32_t>(r.Flavour));
        put32(out, r.Address ? 1 : 0);
        put16(out, static_cast<std::uint16_t>(r.RC));
        putText(out, r.Name);
        putText(out, r.Params);
        if (r.Address) {
            put16(out, r.Address->zone);
            put16(out, r.Address->net);
            put16(out, r.Address->node);
            put16(out, r.Address->point);
        }
    }
    return out;
}

CompiledFault decodeSchedule(std::string_view bytes, ScheduleDate& date,
                             std::vector<SchedRecord>& events) {
    Bytes in(bytes);
    ScheduleDate d;
    d.day = static_cast<std::uint8_t>(in.get(1));
    d.month = static_cast<std::uint8_t>(in.get(1));
    d.year = static_cast<std::uint16_t>(in.get(2));
    d.weekday = static_cast<std::uint8_t>(in.get(1));
    const std::uint32_t count = in.get(2);
    if (in.shortRead()) return CompiledFault::Short;
    if (d.day < 1 || d.day > 31 || d.month < 1 || d.month > 12 || d.weekday > 6)
        return CompiledFault::Damaged;

    std::vector<SchedRecord> list;
    list.reserve(count < bytes.size() / kStoredRecordSize ? count
                                                          : bytes.size() / kStoredRecordSize);
    for (std::uint32_t i = 0; i < count; ++i) {
        SchedRecord r;
        r.Type = static_cast<std::int16_t>(in.get(2));
        r.Action = static_cast<std::int16_t>(in.get(2));
        r.Code = static_cast<std::int16_t>(in.get(2));
        r.DayOfWeek = static_cast<std::int16_t>(in.get(2));
        r.DayOfMonth = static_cast<std::int16_t>(in.get(2));
        r.Start = static_cast<std::int32_t>(in.get(4));
        const bool hasName = in.get(4) != 0;
        const bool hasParams = in.get(4) != 0;
        r.Flavour = static_cast<std::int32_t>(in.get(4));
        const bool hasAddress = in.get(4) != 0;
        r.RC = static_cast<std::int16_t>(in.get(2));
        if (hasName) r.Name = in.text(in.get(2));
        if (hasParams) r.Params = in.text(in.get(2));
        if (hasAddress) {
            const auto zone = static_cast<std::uint16_t>(in.get(2));
            const auto net = static_cast<std::uint16_t>(in.get(2));
            const auto node = static_cast<std::uint16_t>(in.get(2));
            const auto point = static_cast<std::uint16_t>(in.get(2));
            r.Address = FIDOAddress(zone, net, node, point);
        }
        if (in.shortRead()) return CompiledFault::Short;
        if ((r.Type != SchedTypeEvent && r.Type != SchedTypeForce) ||
            r.Action < SchedActionNothing || r.Action > SchedActionBSY ||
            (r.Code != 0 && r.Code != 1) || r.Flavour < 0 || r.Flavour > 3)
            return CompiledFault::Damaged;
        list.push_back(std::move(r));
    }
    if (!in.atEnd()) return CompiledFault::Damaged;
    date = d;
    events = std::move(list);
    return CompiledFault::None;
}

} // namespace kolok
