// The nick on one connection: registering under one, keeping the configured one.
#include "bot/irc/core/nick_keeper.h"

#include <algorithm>

namespace zvdice::bot::irc {

void NickKeeper::begin(std::string base, Outbox& out) {
    base_ = std::move(base);
    nick_ = candidate(0);
    tried_.push_back(nick_);
    out.send(command("NICK", {nick_}));
}

std::size_t NickKeeper::heldBytes() const {
    std::size_t bytes = 0;
    for (const auto& nick : tried_) bytes += nick.size();
    return bytes;
}

std::string NickKeeper::candidate(std::size_t index) const {
    std::size_t limit = nickLimit_;
    if (nickLen_) limit = std::min(limit, *nickLen_);
    if (index == 0) return base_.substr(0, limit);
    // Room for one character more, replacing the last ones when at the limit.
    const std::string stem = base_.substr(0, std::min(base_.size(), limit - 1));
    if (index == 1) return stem + "_";
    if (index <= 1 + kNumberedNicks) return stem + std::to_string(index - 1);
    // Generated: a three-digit number that differs from try to try.
    const std::string number = std::to_string(100 + (index * 389) % 900);
    return base_.substr(0, std::min(base_.size(), limit > 3 ? limit - 3 : 0)) + number;
}

void NickKeeper::tryNext(bool taken, std::string serverText, CaseMapping mapping, Outbox& out) {
    const std::string refused = nick_;
    if (tried_.size() >= kMaxNickAttempts) {
        out.drop = "no nick accepted after " + std::to_string(tried_.size()) + " tries";
        return;
    }
    for (std::size_t index = 0; index < kMaxNickAttempts * 3; ++index) {
        std::string next = candidate(index);
        const bool tried = std::any_of(tried_.begin(), tried_.end(), [&](const std::string& each) {
            return sameName(each, next, mapping);
        });
        if (next.empty() || tried) continue;
        out.report(event::NickRefused{refused, taken, std::move(serverText), next});
        nick_ = next;
        tried_.push_back(next);
        return out.send(command("NICK", {std::move(next)}));
    }
    out.drop = "no nick left to try";
}

void NickKeeper::onTaken(const std::string& named, const NickView& view, Clock::time_point,
                         Outbox& out) {
    if (view.registered) {
        // A regain attempt lost the race; the watch goes on.
        if (claimSentAt_) {
            claimSentAt_.reset();
            out.report(event::NickStillTaken{named});
        }
        return;
    }
    tryNext(true, {}, view.mapping, out);
}

void NickKeeper::onRefused(const std::string& serverText, const NickView& view, Clock::time_point,
                           Outbox& out) {
    if (view.registered) {
        claimSentAt_.reset();
        return;
    }
    // Too long or invalid: the length is what a server most often refuses
    // (a NICKLEN that 005 only announces after 001), so the next tries are
    // shorter than this one.
    if (nick_.size() <= 1) {
        out.drop = "the server refuses even the nick " + nick_;
        return;
    }
    nickLimit_ = std::min(nickLimit_, nick_.size() - 1);
    tryNext(false, serverText, view.mapping, out);
}

void NickKeeper::onNick(const std::string& sourceNick, const std::string& newNick,
                        const NickView& view, Clock::time_point now, Outbox& out) {
    if (!sameName(sourceNick, nick_, view.mapping)) return;
    nick_ = newNick;
    claimSentAt_.reset();
    if (sameName(nick_, view.configured, view.mapping)) {
        out.report(event::NickChanged{nick_, true});
        nextIsonAt_.reset();
        isonOutstanding_ = false;
        if (monitoring_) out.send(command("MONITOR", {"-", view.configured}));
        monitoring_ = false;
        return;
    }
    // Whoever changed it (a claim of ours, the server's enforcement), the
    // configured nick is watched for again.
    out.report(event::NickChanged{nick_, false});
    watch(view, now, out);
}

void NickKeeper::offerMonitor(const NickView& view, Clock::time_point now, Outbox& out) {
    monitor_ = true;
    watch(view, now, out);
}

void NickKeeper::watch(const NickView& view, Clock::time_point now, Outbox& out) {
    if (!view.registered || sameName(nick_, view.configured, view.mapping)) return;
    if (monitor_) {
        nextIsonAt_.reset();
        if (monitoring_) return;
        monitoring_ = true;
        return out.send(command("MONITOR", {"+", view.configured}));
    }
    if (!nextIsonAt_) nextIsonAt_ = now + view.regainInterval;
}

void NickKeeper::claim(const NickView& view, Clock::time_point now, Outbox& out) {
    if (sameName(nick_, view.configured, view.mapping)) return;
    // One claim at a time: a flood of "it is free" sends one NICK.
    if (!dueAgain(claimSentAt_, kNickClaimWait, now)) return;
    claimSentAt_ = now;
    out.send(command("NICK", {view.configured}));
}

void NickKeeper::onIson(const std::string& online, const NickView& view, Clock::time_point now,
                        Outbox& out) {
    // Only the answer to our one ISON counts.
    if (!view.registered || !isonOutstanding_) return;
    isonOutstanding_ = false;
    for (const auto& each : hostkit::splitList(online, " ")) {
        if (sameName(each, view.configured, view.mapping)) return;
    }
    claim(view, now, out);
}

void NickKeeper::onMonitorOffline(const std::string& targets, const NickView& view,
                                  Clock::time_point now, Outbox& out) {
    if (!view.registered) return;
    for (const auto& target : hostkit::splitList(targets, ",")) {
        if (sameName(hostkit::splitUserHost(target).nick, view.configured, view.mapping)) {
            return claim(view, now, out);
        }
    }
}

void NickKeeper::tick(const NickView& view, Clock::time_point now, Outbox& out) {
    if (!nextIsonAt_ || now < *nextIsonAt_) return;
    // One ISON at a time: one left unanswered this long is taken as lost.
    isonOutstanding_ = true;
    nextIsonAt_ = now + view.regainInterval;
    out.send(command("ISON", {view.configured}));
}

void NickKeeper::configuredChanged(const std::string& old, const NickView& view,
                                   Clock::time_point now, Outbox& out) {
    if (monitoring_) out.send(command("MONITOR", {"-", old}));
    monitoring_ = false;
    nextIsonAt_.reset();
    isonOutstanding_ = false;
    claimSentAt_.reset();
    watch(view, now, out);
}

}  // namespace zvdice::bot::irc
