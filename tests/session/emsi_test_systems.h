// Identification collaborators of the EMSI tests: a per-system table with a nodelist stand-in
// and busy flags kept in memory (some of them "held by another line").
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "mailflow/node_config.h"
#include "mailflow/queue.h"
#include "platform/clock.h"
#include "session/identify.h"

namespace kolok::test {

class TestSystems : public IdentSystems {
  public:
    TestSystems() {
        policy.lookup = [this](const FIDOAddress& a) -> std::optional<CacheItem> {
            if (!listedSet.count(a.text())) return std::nullopt;
            return CacheItem(static_cast<std::int16_t>(a.zone), static_cast<std::int16_t>(a.net),
                             static_cast<std::int16_t>(a.node), static_cast<std::int16_t>(a.point),
                             "Pvt,1,Test,Place,Sysop,-Unpublished-,300,XA");
        };
    }
    // A per-system section with a password and (optionally) its own address list.
    void configure(const FIDOAddress& a, std::optional<std::string> password,
                   std::vector<FIDOAddress> addresses = {}) {
        NodeConfig c(a, policy);
        c.password = std::move(password);
        c.addresses = std::move(addresses);
        table.add(c);
    }
    QueueEntry makeEntry(const FIDOAddress& a) override {
        if (const NodeConfig* c = table.find(a)) return QueueEntry(*c);
        return QueueEntry(NodeConfig(a, policy));
    }
    BusyClaim claimBusy(FIDOAddress& a) override {
        std::lock_guard<std::mutex> g(m_);
        if (heldElsewhere.count(a.text()) || claimed.count(a.text()))
            return BusyClaim::HeldElsewhere;
        claimed.insert(a.text());
        a.busyHeld = true;
        return BusyClaim::Claimed;
    }
    void releaseBusy(FIDOAddress& a) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = claimed.find(a.text());
        if (it != claimed.end()) claimed.erase(it);
        a.busyHeld = false;
    }
    void scanEntry(QueueEntry& e) override {
        e.normalMail = scanMail;
        if (scanDelayMs) sleepMs(scanDelayMs);
    }
    std::set<std::string> claimedNow() {
        std::lock_guard<std::mutex> g(m_);
        return {claimed.begin(), claimed.end()};
    }

    NodePolicy policy;
    SystemTable table;
    std::set<std::string> heldElsewhere, listedSet;
    std::multiset<std::string> claimed; // held by this program now
    std::int64_t scanMail = 100;
    std::uint32_t scanDelayMs = 0;

  private:
    std::mutex m_;
};

} // namespace kolok::test
