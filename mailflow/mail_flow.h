// The mail flow's objects, built once at start-up from the settings: the outbound, the call
// policy with the per-system table, the queue and the housekeeping threads. The wiring place
// creates one and hands its parts to the main loop and the session.
#pragma once

#include <functional>
#include <string>

#include "config/settings.h"
#include "core/log.h"
#include "mailflow/housekeeping.h"
#include "mailflow/node_config.h"
#include "mailflow/outbound.h"
#include "mailflow/queue.h"
#include "mailflow/splitter.h"
#include "ui/queue_view.h"

namespace kolok {

class NodelistIndex;

class MailFlow {
  public:
    // nodelist may be null (no lookups); translate replaces the phone translation of the
    // Translate section (none without one); setRts pauses the remote around housekeeping deletions
    // and the splitter's file operations; splitterView is the status line's splitter lamp.
    MailFlow(const Settings& settings, Log& log, QueueView& view, NodelistIndex* nodelist,
             std::function<std::string(const std::string&)> translate = {},
             std::function<void(bool)> setRts = {},
             SplitterView& splitterView = headlessSplitterView());
    MailFlow(const MailFlow&) = delete;
    MailFlow& operator=(const MailFlow&) = delete;

    // Starts the busy-flag processor (when BSYCheck is set) and the splitter (when EchoSplit
    // Size is set).
    void start() {
        housekeeping_.startBusyProcessor();
        splitter_.start();
    }
    // Ends the background threads (at shut-down, before the log server stops); a running
    // splitter cycle finishes first.
    void stop() {
        splitter_.stop();
        housekeeping_.stop();
    }

    Outbound& outbound() { return outbound_; }
    const NodePolicy& policy() const { return policy_; }
    SystemTable& systems() { return systems_; }
    Queue& queue() { return queue_; }
    Housekeeping& housekeeping() { return housekeeping_; }
    Splitter& splitter() { return splitter_; }

  private:
    Outbound outbound_;
    NodePolicy policy_;
    SystemTable systems_;
    Queue queue_;
    Housekeeping housekeeping_; // the threads last: they end before the rest goes
    Splitter splitter_;
};

} // namespace kolok
