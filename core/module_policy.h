// How an owner of a transport treats modules that fall silent: exchanges that ended without a
// usable answer are tried again, and a module that keeps missing is left alone (offline) except
// for a probe now and then, so that it costs the bus nothing and delays no other module. One
// policy serves the blocking and the awaited drivers; each asks it before a request and tells it
// how each try ended.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class ModulePolicy {
public:
    // What a request to an address may do now.
    enum class Admission { Send, Probe, Refuse };

    // The command of a request that has none: one shorter than an address and a command (askRaw).
    static constexpr int kNoCommand = -1;
    static constexpr int kLongestRetries = 100;
    static constexpr long long kLongestProbeIntervalUs = 24LL * 3600 * 1000000;

    // Extra tries of an exchange that ended in DSC, EER, NAK or COL (0: none). ErrFatal
    // "Unsupported retries" outside 0..100.
    int retries() const { return extraTries; }
    void setRetries(int count);
    // Calls in a row that ended without the module's answer (DSC, EER) after which it is offline,
    // once each command it answers has missed among them (see settle); 0: never. ErrFatal
    // "Unsupported offlineAfter" below 0.
    int offlineAfter() const { return missesToOffline; }
    void setOfflineAfter(int calls);
    // How often an offline module is probed, in microseconds: more than 0, at most a day.
    long long probeInterval() const { return probeIntervalUs; }
    void setProbeInterval(long long microseconds);

    // The command of a request (its second byte), or kNoCommand.
    static int commandOf(const unsigned char* request, std::size_t length);

    // Before a call of `command` to `address` at `now` (ExchangeEngine::now()): Send, Probe (the
    // module is offline and its probe is due: one try, no retries) or Refuse (offline: nothing is
    // sent). The probe goes to a command the module answers, where it knows one: a call of another
    // command is refused, so that the probe cannot keep landing on a command that fails alone.
    Admission admit(unsigned address, int command, long long now);
    // After try number `tries` (from 1) of a call ended in `outcome`: whether to try again.
    bool tryAgain(int outcome, int tries, Admission admission) const;
    // The call of `command` to `address` ended in `outcome` (its last try). An answer puts the
    // module online and ends its run of misses; a miss lengthens the run, and the module goes
    // offline once the run is offlineAfter long and each command it answers has missed in it. A
    // command that fails alone is thus that call's failure, never the module's.
    void settle(unsigned address, int command, int outcome);

    // When the module at `address` went offline (seconds since the epoch), or nothing.
    std::optional<double> offlineSince(unsigned address) const;
    // Every offline module and the time it went offline.
    std::vector<std::pair<unsigned, double>> offline() const;

    // An exchange outcome that no module gave: no answer, or a broken one.
    static bool missed(int outcome);
    // An outcome worth another try: a miss, or a module's report of a broken request or collision.
    static bool retryable(int outcome);

private:
    struct Module {
        std::uint32_t misses = 0;  // calls in a row without an answer
        bool offline = false;
        double since = 0;       // when it went offline, seconds since the epoch
        long long lastTry = 0;  // when the last request went to it, ExchangeEngine::now()
        // The commands it answers: answered, and not missed since while another was answered.
        std::bitset<256> answering;
        std::bitset<256> missedInRun;  // the commands among the misses since its last answer

        // Whether a call of `command` may be the probe of this module, offline.
        bool probedWith(int command) const;
        // Whether the run of misses holds each command the module answers.
        bool whollySilent() const { return (answering & ~missedInRun).none(); }
    };
    std::array<Module, 256> modules{};
    int extraTries = 0;
    int missesToOffline = 0;
    long long probeIntervalUs = 5000000;
};
