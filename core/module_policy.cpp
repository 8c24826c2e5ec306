#include "module_policy.h"

#include "clock.h"
#include "signals.h"

namespace {
constexpr int EER = 131;
constexpr int DSC = 132;
constexpr int COL = 134;
constexpr int NAK = 150;
}  // namespace

void ModulePolicy::setRetries(int count) {
    if (count < 0 || count > kLongestRetries) throw exchange_errors::ErrFatal("Unsupported retries");
    extraTries = count;
}

void ModulePolicy::setOfflineAfter(int calls) {
    if (calls < 0) throw exchange_errors::ErrFatal("Unsupported offlineAfter");
    missesToOffline = calls;
}

void ModulePolicy::setProbeInterval(long long microseconds) {
    if (microseconds <= 0 || microseconds > kLongestProbeIntervalUs)
        throw exchange_errors::ErrFatal("Unsupported probeInterval");
    probeIntervalUs = microseconds;
}

bool ModulePolicy::missed(int outcome) { return outcome == DSC || outcome == EER; }

bool ModulePolicy::retryable(int outcome) { return missed(outcome) || outcome == NAK || outcome == COL; }

int ModulePolicy::commandOf(const unsigned char* request, std::size_t length) {
    return length >= 2 ? request[1] : kNoCommand;
}

bool ModulePolicy::Module::probedWith(int command) const {
    // A module that answered nothing yet is probed with any call; a request without a command
    // probes only such a module, as nothing tells whether it would answer one.
    return answering.none() || (command != kNoCommand && answering.test(static_cast<std::size_t>(command)));
}

ModulePolicy::Admission ModulePolicy::admit(unsigned address, int command, long long now) {
    Module& module = modules[address & 0xFF];
    Admission admission = Admission::Send;
    if (module.offline && missesToOffline > 0) {
        if (now - module.lastTry < probeIntervalUs || !module.probedWith(command)) return Admission::Refuse;
        admission = Admission::Probe;
    }
    module.lastTry = now;
    return admission;
}

bool ModulePolicy::tryAgain(int outcome, int tries, Admission admission) const {
    // A probe is one request: an offline module costs the bus one exchange per interval.
    return admission == Admission::Send && tries <= extraTries && retryable(outcome);
}

void ModulePolicy::settle(unsigned address, int command, int outcome) {
    Module& module = modules[address & 0xFF];
    module.lastTry = monotonic_microseconds();  // the interval to the next probe counts from the last try
    if (!missed(outcome)) {
        // The commands that missed since the last answer fail alone: the module is there.
        module.answering &= ~module.missedInRun;
        if (command != kNoCommand) module.answering.set(static_cast<std::size_t>(command));
        module.missedInRun.reset();
        module.misses = 0;
        module.offline = false;
        return;
    }
    ++module.misses;
    if (command != kNoCommand) module.missedInRun.set(static_cast<std::size_t>(command));
    if (!module.offline && missesToOffline > 0 &&
        module.misses >= static_cast<std::uint32_t>(missesToOffline) && module.whollySilent()) {
        module.offline = true;
        module.since = wall_clock();
    }
}

std::optional<double> ModulePolicy::offlineSince(unsigned address) const {
    const Module& module = modules[address & 0xFF];
    if (!module.offline) return std::nullopt;
    return module.since;
}

std::vector<std::pair<unsigned, double>> ModulePolicy::offline() const {
    std::vector<std::pair<unsigned, double>> found;
    for (unsigned address = 0; address < modules.size(); ++address)
        if (modules[address].offline) found.emplace_back(address, modules[address].since);
    return found;
}
