// The answering logic: turns one request frame into a Plan from the bus model and its state
// (registers, answer cycles, random faults), and times the unsolicited frames.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "bus_model.h"

namespace varnsim {

using namespace detail;

namespace {

// ---- Answering -------------------------------------------------------------------------------

void applyCuts(Plan& plan, const Faults& f, std::size_t len) {
    // Each entry of cut is the end offset of one piece, counted from the start of the wire bytes,
    // so the offsets rise and the last one is len.
    plan.pieces = 0;
    if (f.splitEqual > 1) {
        // No more pieces than bytes, so no piece is empty. The integer division spreads the
        // remainder: 7 bytes in 2 pieces give the cuts 3 and 7.
        std::size_t n = std::min<std::size_t>(f.splitEqual, len);
        for (std::size_t i = 1; i <= n; ++i)
            plan.cut[plan.pieces++] = static_cast<std::uint16_t>(len * i / n);
    } else if (!f.split.empty()) {
        std::size_t at = 0;
        for (std::uint16_t s : f.split) {
            // The sizes in split are used while bytes remain after them, and the rest goes out as
            // the last piece. With sizes 2 and 3 and a length of 4, the cuts are 2 and 4.
            if (at + s >= len) break;
            at += s;
            plan.cut[plan.pieces++] = static_cast<std::uint16_t>(at);
        }
        plan.cut[plan.pieces++] = static_cast<std::uint16_t>(len);
    }
    if (plan.pieces == 0)
        plan.cut[plan.pieces++] = static_cast<std::uint16_t>(len);
    else
        plan.faults |= Plan::kSplit;
    plan.gapUs = f.gapUs;
}

}  // namespace

// ---- Bus -------------------------------------------------------------------------------------

Bus::Bus() : impl(std::make_unique<Impl>()) {}
Bus::~Bus() = default;
// A deep copy: the new bus has its own registers, answer cycles and random state, so serving one
// does not move the other on.
Bus::Bus(const Bus& o) : impl(std::make_unique<Impl>(*o.impl)) {}
Bus& Bus::operator=(const Bus& o) {
    if (this != &o) impl = std::make_unique<Impl>(*o.impl);
    return *this;
}
Bus::Bus(Bus&&) noexcept = default;
Bus& Bus::operator=(Bus&&) noexcept = default;

// Resets the plan field by field, as callers may reuse it. The wire, data and cut arrays keep old
// bytes, so read them only up to wireLen, dataLen and pieces.
void Bus::serve(const std::uint8_t* wire, std::size_t len, Plan& plan) {
    plan.verdict = Plan::Verdict::Silent;
    plan.kind = Plan::Kind::None;
    plan.faults = 0;
    plan.delayUs = 0;
    plan.gapUs = 0;
    plan.pieces = 0;
    plan.wireLen = 0;
    plan.frameEnd = 0;
    plan.dataLen = 0;
    plan.signal = 0;
    plan.address = 0;
    plan.command = 0;

    std::uint8_t raw[kMaxFrame];
    std::size_t n = slipDecode(wire, std::min(len, kMaxFrame), raw);
    // Filled in before any check, so that a rejected request can still be reported with what it
    // seemed to hold.
    if (n > 0) plan.address = raw[0];
    if (n > 1) plan.command = raw[1];
    // The CRC is run over the frame with its own CRC byte included, which gives 0 for an intact
    // frame.
    if (n == 0 || crc8(raw, n) != 0) {
        // An empty decode cannot be a request; a bad CRC is never answered, as on a real bus.
        plan.verdict = n == 0 ? Plan::Verdict::Short : Plan::Verdict::BadCrc;
        return;
    }
    if (n < 3) {  // CRC alone, or address and CRC: no command id to answer
        plan.verdict = Plan::Verdict::Short;
        return;
    }
    const std::uint8_t address = raw[0], command = raw[1];
    const std::uint8_t* payload = raw + 2;
    const std::size_t payloadLen = n - 3;

    // One draw per good request, so a run with the same requests repeats exactly.
    RandomFaults& rf = impl->rf;
    int randomFault = -1;
    // The draw comes before the module lookup, so requests to absent or silenced modules use up a
    // number too. A rate of 0 leaves the generator untouched.
    if (rf.rate > 0) {
        // The top 53 bits divided by 2^53 give a number from 0 up to but not including 1, so a
        // rate of 1 hits each time. A hit takes a second number to pick the kind, and kinds must
        // not be empty then.
        double u = static_cast<double>(rf.next() >> 11) * (1.0 / 9007199254740992.0);
        if (u < rf.rate) randomFault = rf.kinds[rf.next() % rf.kinds.size()];
    }

    int mi = impl->byAddress[address];
    if (mi < 0) {
        plan.verdict = Plan::Verdict::NoModule;
        return;
    }
    Module& m = impl->modules[mi];
    // Leaves before the answer cycle and the registers are touched, so a module that is switched
    // back on continues where it stopped.
    if (m.silenced) {
        plan.verdict = Plan::Verdict::Silent;
        return;
    }
    int ei = m.table[command];
    // For send_data the command byte is the payload length: command 4 with 4 bytes of payload
    // matches, unless the table has its own entry for 4. Whatever is left falls to the unknown
    // entry.
    if (ei < 0 && m.sendData >= 0 && payloadLen == command) ei = m.sendData;
    if (ei < 0) ei = m.unknown;
    Entry& entry = m.entries[ei];
    const Answer& a = entry.cycle[entry.next];
    // The cycle moves on even if the request is then refused or the answer is lost to a random
    // fault. Three answers are used in the order 0, 1, 2, 0.
    if (++entry.next == entry.cycle.size()) entry.next = 0;

    // The raw answer frame, before escaping and faults.
    std::uint8_t frame[kMaxData + 4];
    std::size_t frameLen = 0;
    bool badCrc = a.faults.badCrc;
    const Faults& f = a.faults;

    // A negative expect takes any length. On a mismatch the register is not written.
    if (a.expect >= 0 && static_cast<int>(payloadLen) != a.expect) {
        plan.faults |= Plan::kBadRequest;
        plan.kind = Plan::Kind::Signal;
        plan.signal = frame[0] = 150;  // NAK: the module got a request it cannot take
        frameLen = 1;
        badCrc = false;
    } else {
        // Stored before the answer is built, so a silent answer still stores, and a Load of the
        // same register returns the new value.
        if (a.store >= 0) {
            Register& r = m.regs[a.store];
            r.len = std::min(payloadLen, kMaxData);
            std::memcpy(r.value, payload, r.len);
            r.set = true;
        }
        switch (a.kind) {
            case Answer::Kind::Silent:
                plan.verdict = Plan::Verdict::Silent;
                return;
            case Answer::Kind::Signal:
                plan.kind = Plan::Kind::Signal;
                plan.signal = frame[0] = a.signal;
                frameLen = 1;
                break;
            case Answer::Kind::Load: {
                const Register& r = m.regs[a.reg];
                if (!r.set) {  // nothing stored yet: the data are not ready
                    plan.kind = Plan::Kind::Signal;
                    plan.signal = frame[0] = 165;
                    frameLen = 1;
                    break;
                }
                // Values lie low byte first. A set width cuts or extends the stored bytes: a
                // signed FE at width 2 becomes FE FF, an unsigned one FE 00, and 34 12 at width 1
                // becomes 34.
                std::size_t w = a.width >= 0 ? static_cast<std::size_t>(a.width) : r.len;
                std::uint8_t fill = (a.isSigned && r.len > 0 && (r.value[r.len - 1] & 0x80)) ? 0xFF : 0x00;
                plan.kind = Plan::Kind::Data;
                plan.dataLen = w;
                for (std::size_t i = 0; i < w; ++i) plan.data[i] = i < r.len ? r.value[i] : fill;
                break;
            }
            case Answer::Kind::Data:
                plan.kind = Plan::Kind::Data;
                plan.dataLen = a.bytes.size();
                std::copy(a.bytes.begin(), a.bytes.end(), plan.data);  // also for no bytes at all
                break;
            case Answer::Kind::Wire:
                plan.kind = Plan::Kind::Wire;
                break;
        }
        // Only data answers carry address, command and CRC; a signal is a single bare byte.
        if (plan.kind == Plan::Kind::Data) {
            frame[0] = address;
            frame[1] = command;
            std::memcpy(frame + 2, plan.data, plan.dataLen);
            frameLen = plan.dataLen + 2;
            frame[frameLen] = crc8(frame, frameLen);
            frameLen++;
        }
    }

    // Static faults of the entry, then at most one random fault on top.
    std::uint32_t delayUs = f.delayUs;
    int leading = f.leadingEnds;
    int truncate = f.truncate;
    bool noEnd = f.noEnd;
    const std::vector<std::uint8_t>* garbage = f.garbage.empty() ? nullptr : &f.garbage;
    Faults randomSplit;
    const Faults* cuts = &f;
    // Wire answers and NAKs are exempt, though their draw has already been used.
    if (randomFault >= 0 && plan.kind != Plan::Kind::Wire && !(plan.faults & Plan::kBadRequest)) {
        plan.faults |= Plan::kRandom;
        switch (randomFault) {
            case kfSilence:
                // The module has acted on the request by now: the register is stored and the cycle
                // has moved on, only the answer is lost.
                plan.faults |= Plan::kSilence;
                plan.verdict = Plan::Verdict::Silent;
                return;
            case kfDelay:
                delayUs = rf.delayUs;
                break;
            case kfSplit:
                randomSplit.splitEqual = 2;
                randomSplit.gapUs = rf.gapUs;
                // Replaces the entry's own split and gap, where a random leading end adds to the
                // entry's count.
                cuts = &randomSplit;
                break;
            case kfLeadingEnd:
                leading += 2;
                break;
            case kfBadCrc:
                badCrc = true;
                break;
            case kfTruncate:
                // In truncate, -1 means no cut, -2 drops the last byte, and 0 or more is the
                // number of bytes to keep.
                truncate = -2;
                break;  // drop the last byte before the end byte
            case kfNoEnd:
                noEnd = true;
                break;
            case kfGarbage:
                garbage = &rf.garbage;
                break;
        }
    }
    if (plan.faults & Plan::kBadRequest) {  // the NAK goes out plainly
        badCrc = false;
        delayUs = 0;
        leading = 0;
        truncate = -1;
        noEnd = false;
        garbage = nullptr;
        // No random fault was applied on this path, so randomSplit is still a default Faults and
        // the NAK leaves in one piece.
        cuts = &randomSplit;
    }

    std::uint8_t* out = plan.wire;
    std::size_t o = 0;
    for (int i = 0; i < leading; ++i) out[o++] = kEnd;
    if (leading) plan.faults |= Plan::kLeadingEnd;
    // The bytes go out as given: no escaping, CRC or end byte is added, and the bad CRC, truncate
    // and no-end faults do not apply. Leading ends, garbage, delay and splits still do.
    if (plan.kind == Plan::Kind::Wire) {
        std::memcpy(out + o, a.bytes.data(), a.bytes.size());
        o += a.bytes.size();
    } else {
        if (badCrc) {
            plan.faults |= Plan::kBadCrc;
            if (plan.kind == Plan::Kind::Signal)
                frame[frameLen++] = 0x00;  // two bytes: no signal, no frame
            else
                frame[frameLen - 1] ^= 0x5A;
        }
        std::size_t start = o;
        o += slipEncode(frame, frameLen, out + o) - 1;  // without its end byte for now
        std::size_t body = o - start;
        // Counted in escaped bytes, so a cut can fall inside an escape pair. Keeping 4 of a body
        // of 6 sends 4 bytes and then the end byte; a count of 6 or more changes nothing and sets
        // no flag.
        if (truncate == -2 && body > 0) {
            o -= 1;
            plan.faults |= Plan::kTruncate;
        } else if (truncate >= 0 && static_cast<std::size_t>(truncate) < body) {
            o = start + truncate;
            plan.faults |= Plan::kTruncate;
        }
        if (noEnd)
            plan.faults |= Plan::kNoEnd;
        else
            out[o++] = kEnd;
    }
    // Marks where the answer itself stops, before any garbage; wireLen includes the garbage.
    plan.frameEnd = o;
    if (garbage) {
        std::memcpy(out + o, garbage->data(), garbage->size());
        o += garbage->size();
        plan.faults |= Plan::kGarbage;
    }
    plan.wireLen = o;
    plan.delayUs = delayUs;
    if (delayUs) plan.faults |= Plan::kDelay;
    // Cuts run over everything sent, leading ends and garbage included.
    applyCuts(plan, *cuts, o);
    plan.verdict = Plan::Verdict::Answered;
}

void Bus::startClock(std::int64_t nowUs) {
    // -1 means that nothing has been heard yet, so no quiet time holds a frame back.
    impl->lastHeardUs = -1;
    // Only the schedule: the frames' count, sequence number and values are the modules' state,
    // which goes on across a replug as the modules do.
    for (Module& m : impl->modules)
        if (m.unsol.on) m.unsol.due = nowUs + m.unsol.startUs;
}

void Bus::heard(std::int64_t nowUs) { impl->lastHeardUs = nowUs; }

namespace {

// When a module's next unsolicited frame may go: when due, and once the line has been quiet long enough.
std::int64_t unsolicitedDue(const Unsolicited& u, std::int64_t lastHeardUs) {
    if (u.quietUs == 0 || lastHeardUs < 0) return u.due;
    // Due at 1000, last heard at 900 and a quiet time of 300 give 1200. Each call of heard can
    // push the frame back further.
    return std::max(u.due, lastHeardUs + u.quietUs);
}

}  // namespace

bool Bus::hasUnsolicited() const {
    for (const Module& m : impl->modules)
        if (m.unsol.on) return true;
    return false;
}

// Returns -1 if no frame is to come. The time may already have passed, which means a frame can go
// at once. A count of 0 sets no limit.
std::int64_t Bus::nextUnsolicitedUs() const {
    std::int64_t best = -1;
    for (const Module& m : impl->modules) {
        const Unsolicited& u = m.unsol;
        if (!u.on || u.due < 0 || (u.count && u.sent >= u.count)) continue;
        std::int64_t due = unsolicitedDue(u, impl->lastHeardUs);
        if (best < 0 || due < best) best = due;
    }
    return best;
}

// Writes at most one frame and returns its encoded length, or 0 if none is ready. The first ready
// module in list order goes, not the one waiting longest, so call again until 0 to send all that
// are due.
std::size_t Bus::unsolicited(std::int64_t nowUs, std::uint8_t* out) {
    for (Module& m : impl->modules) {
        Unsolicited& u = m.unsol;
        if (!u.on || u.due < 0 || unsolicitedDue(u, impl->lastHeardUs) > nowUs || (u.count && u.sent >= u.count))
            continue;
        std::uint8_t raw[kMaxFrame];
        std::size_t n = 0;
        // The address takes the low five bits and the sequence number the two above them: address
        // 3 with sequence 2 gives 0x43.
        raw[n++] = static_cast<std::uint8_t>((m.address & 0x1F) | ((u.seq & 3) << 5));
        raw[n++] = u.command;
        for (std::size_t i = 0; i < u.values.size(); ++i) {
            raw[n++] = static_cast<std::uint8_t>(u.current[i]);
            raw[n++] = static_cast<std::uint8_t>(u.current[i] >> 8);
            // Moves on after the value is written, so the first frame carries the starting value.
            // The sum wraps at 16 bits: 65535 plus 2 gives 1.
            u.current[i] = static_cast<std::uint16_t>(u.current[i] + u.step[i]);
        }
        raw[n] = crc8(raw, n);
        n++;
        u.sent++;
        // sent already counts this frame, so a setting of 3 spoils the third, the sixth and so on.
        // 0 turns it off.
        if (u.badCrcEvery && u.sent % u.badCrcEvery == 0) raw[n - 1] ^= 0x5A;
        u.seq = (u.seq + u.seqStep) & 3;
        u.due += u.intervalUs;
        // Adding to due rather than to nowUs keeps the rhythm when a call is a little late. With
        // an interval of 100, due 1000 and now 1350, the new due of 1100 is more than one interval
        // behind, so it becomes 1450.
        if (u.due < nowUs - u.intervalUs) u.due = nowUs + u.intervalUs;  // no burst after a stall
        return slipEncode(raw, n, out);
    }
    return 0;
}

void Bus::setRandomFaults(double rate, std::uint64_t seed) {
    impl->rf.rate = rate;
    impl->rf.seed = seed;
    // Restarts the sequence from the seed, so the same seed and requests give the same faults
    // again. The kinds and their settings stay as they were.
    impl->rf.state = seed;
}

double Bus::randomFaultRate() const { return impl->rf.rate; }
std::uint64_t Bus::randomFaultSeed() const { return impl->rf.seed; }

// Returns nothing for an unknown address or name and for a register not yet set. A register set to
// no bytes gives an empty vector instead.
std::optional<std::vector<std::uint8_t>> Bus::reg(unsigned address, const std::string& name) const {
    if (address > 255 || impl->byAddress[address] < 0) return std::nullopt;
    const Module& m = impl->modules[impl->byAddress[address]];
    for (const Register& r : m.regs)
        if (r.name == name && r.set) return std::vector<std::uint8_t>(r.value, r.value + r.len);
    return std::nullopt;
}

bool Bus::setReg(unsigned address, const std::string& name, const std::vector<std::uint8_t>& value) {
    // Too long a value is refused whole, where serve cuts a long payload to kMaxData.
    if (address > 255 || impl->byAddress[address] < 0 || value.size() > kMaxData) return false;
    Module& m = impl->modules[impl->byAddress[address]];
    for (Register& r : m.regs)
        if (r.name == name) {
            std::copy(value.begin(), value.end(), r.value);
            r.len = value.size();
            // From here on a Load of this register answers with data instead of signal 165.
            r.set = true;
            return true;
        }
    return false;
}

bool Bus::setSilenced(unsigned address, bool silenced) {
    if (address > 255 || impl->byAddress[address] < 0) return false;
    impl->modules[impl->byAddress[address]].silenced = silenced;
    return true;
}

std::string Bus::summary() const {
    std::ostringstream s;
    if (!impl->name.empty()) s << impl->name << "\n";
    for (const Module& m : impl->modules) {
        s << "module " << int(m.address);
        if (!m.name.empty()) s << " (" << m.name << ")";
        s << ": " << m.commandCount << " command" << (m.commandCount == 1 ? "" : "s");
        if (m.sendData >= 0) s << ", send_data";
        if (!m.regs.empty()) s << ", " << m.regs.size() << " register" << (m.regs.size() == 1 ? "" : "s");
        if (m.unsol.on) s << ", unsolicited every " << m.unsol.intervalUs / 1000.0 << " ms";
        s << "\n";
    }
    if (impl->rf.rate > 0)
        s << "random faults at rate " << impl->rf.rate << ", seed " << impl->rf.seed << "\n";
    return s.str();
}

}  // namespace varnsim
