// The policy for silent modules through a transport's command operations: which calls take a
// module offline, which are refused unsent, and which call is the probe.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"

namespace {

constexpr int DSC = 132;
constexpr unsigned kAddress = 5;
constexpr int kAnswered = 0x10;  // commands the module answers when it is there
constexpr int kAlsoAnswered = 0x11;
constexpr int kBroken = 0x13;  // never answered
constexpr int kRaw = -1;       // askRaw of the address alone: a request without a command
// Steps that are no call.
constexpr int kSilence = 1000;  // the module falls silent
constexpr int kWake = 1001;     // it answers again
constexpr int kWait = 1002;     // the probe interval passes

constexpr long long kProbeIntervalUs = 400000;
constexpr auto kPastProbeInterval = std::chrono::milliseconds(500);

// Module 5: answers each command it has with 42, but for kBroken, which it never answers; nothing
// at all while silent. Counts the requests it gets.
class Module : public BaseRS485 {
public:
    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t) override {
        ++sent;
        if (silent || txLen < 2 || tx[1] == kBroken) return DSC;
        rx[0] = 42;
        return 1;
    }
    std::string protocol() override { return "module"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, std::size_t) override { return 0; }

    bool silent = false;
    int sent = 0;
};

enum class Result { Answer, Miss, Refused, None };

struct Step {
    int command;  // or kSilence, kWake, kWait
    Result expected = Result::None;
};

// The result of one call, and whether it was sent as it should be (refused: nothing sent).
Result call(Module& module, int command) {
    const int before = module.sent;
    Result result = Result::Answer;
    try {
        if (command == kRaw)
            module.askRaw({static_cast<unsigned char>(kAddress)});
        else
            module.askByte(kAddress, static_cast<AByte>(command));
    } catch (const BaseRS485::Offline&) {
        result = Result::Refused;
    } catch (const BaseRS485::ErrSignal&) {
        result = Result::Miss;
    }
    EXPECT_EQ(module.sent - before, result == Result::Refused ? 0 : 1) << "command " << command;
    return result;
}

const char* text(Result result) {
    switch (result) {
        case Result::Answer:
            return "answer";
        case Result::Miss:
            return "miss";
        case Result::Refused:
            return "refused";
        case Result::None:
            break;
    }
    return "-";
}

std::vector<Step> repeated(int times, const std::vector<Step>& steps) {
    std::vector<Step> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), steps.begin(), steps.end());
    return all;
}

std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(ModulePolicy, OfflineModulesAndProbes) {
    const Step answered{kAnswered, Result::Answer}, alsoAnswered{kAlsoAnswered, Result::Answer};
    const Step brokenMisses{kBroken, Result::Miss}, silence{kSilence}, wake{kWake}, wait{kWait};
    struct Case {
        const char* name;
        int offlineAfter;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"a command failing alone, asked three times between answers", 2,
         std::vector<Step>{answered} + repeated(20, {brokenMisses, brokenMisses, brokenMisses, answered})},
        {"a command failing alone, asked ten times as often as two answered ones", 3,
         std::vector<Step>{answered, alsoAnswered} +
             repeated(5, repeated(10, {brokenMisses}) + std::vector<Step>{answered} +
                             repeated(10, {brokenMisses}) + std::vector<Step>{alsoAnswered})},
        {"a command failing alone, asked before the module has answered another", 3,
         std::vector<Step>{brokenMisses, brokenMisses, answered} + repeated(10, {brokenMisses})},
        {"a wholly silent module goes offline after offlineAfter calls", 3,
         {answered, alsoAnswered, silence, {kAnswered, Result::Miss}, {kAlsoAnswered, Result::Miss},
          {kAnswered, Result::Miss}, {kAnswered, Result::Refused}, {kAlsoAnswered, Result::Refused},
          {kBroken, Result::Refused}}},
        {"a silent module goes offline once each command it answers has missed", 2,
         {answered, alsoAnswered, silence, {kAnswered, Result::Miss}, {kAnswered, Result::Miss},
          {kAnswered, Result::Miss}, {kAlsoAnswered, Result::Miss}, {kAnswered, Result::Refused}}},
        {"a module never heard goes offline after offlineAfter calls, whatever their commands", 3,
         {silence, {kBroken, Result::Miss}, {kAnswered, Result::Miss}, {kRaw, Result::Miss},
          {kAlsoAnswered, Result::Refused}, {kBroken, Result::Refused}}},
        {"a request without a command misses, yet stands for no command the module answers", 2,
         {answered, silence, {kRaw, Result::Miss}, {kRaw, Result::Miss}, {kRaw, Result::Miss},
          {kAnswered, Result::Miss}, {kRaw, Result::Refused}, {kAnswered, Result::Refused}}},
        {"the probe goes to a command the module answers", 2,
         {answered, silence, {kAnswered, Result::Miss}, {kBroken, Result::Miss},
          {kAnswered, Result::Refused}, wait, {kBroken, Result::Refused}, {kRaw, Result::Refused},
          {kAnswered, Result::Miss}, {kAnswered, Result::Refused}, wake, wait, {kBroken, Result::Refused},
          {kAnswered, Result::Answer}, brokenMisses, brokenMisses, brokenMisses, answered}},
        {"an offline module that has answered nothing is probed with any call", 1,
         {silence, {kBroken, Result::Miss}, {kAnswered, Result::Refused}, wake, wait,
          {kAlsoAnswered, Result::Answer}, answered}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePolicy policy;
        policy.setOfflineAfter(c.offlineAfter);
        policy.setProbeInterval(kProbeIntervalUs);
        Module module;
        module.setPolicy(&policy);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.command == kSilence || step.command == kWake) {
                module.silent = step.command == kSilence;
            } else if (step.command == kWait) {
                std::this_thread::sleep_for(kPastProbeInterval);
            } else {
                // The case ends at its first wrong result: the steps after it depend on it.
                const Result result = call(module, step.command);
                if (result != step.expected) {
                    ADD_FAILURE() << "step " << i << ", command " << step.command << ": " << text(result)
                                  << ", not " << text(step.expected);
                    break;
                }
            }
        }
    }
}

}  // namespace
