// The bus description: good and bad files with their exact messages, and the answer logic of
// Bus::serve on its own (no pseudo-terminal): answer kinds, state, cycles, faults, random faults.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnsim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using varnsim::Bus;
using varnsim::Plan;

// Frames the raw request bytes with CRC, escapes and end byte, then has the bus plan its answer.
// The plan is new at each call, but the bus is taken by reference, so registers, cycles and random
// draws carry over from one call to the next.
std::unique_ptr<Plan> serve(Bus& bus, const Bytes& request) {
    Bytes wire = varnsim::frameWire(request);
    auto plan = std::make_unique<Plan>();
    // For {5, 0x10} the framed bytes are 05 10 31 C0 and the bus gets the first three. Even an
    // empty request frames to 00 C0, so the length passed never drops below one.
    bus.serve(wire.data(), wire.size() - 1, *plan);  // without its end byte, as the simulator hands it
    return plan;
}

// Only the first wireLen bytes of the plan count. A silent plan compares equal to an empty vector.
Bytes sent(const Plan& p) { return Bytes(p.wire, p.wire + p.wireLen); }

// Parses the text under the source name "t.json", which is why the expected messages start with
// it. A description that parses yields "(accepted)", so a wrongly accepted case fails with a
// readable difference; an exception of another type is not caught here and fails the test.
std::string errorOf(const std::string& json) {
    try {
        Bus::fromJson(json, "t.json");
    } catch (const varnsim::DescriptionError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Left open inside the commands object: a case adds its commands and then }}]} to close commands,
// module, array and document. An answer written as an object needs its own brace before those.
const char* const kModule5 = R"({"modules": [{"address": 5, "commands": {)";

// PYVARN_SOURCE_DIR has to be defined by the build as the source tree's root, so that the examples
// are found whatever the working directory is.
TEST(SimDescription, ExamplesParse) {
    for (const char* name : {"demo-bus.json", "unsolicited.json", "faulty-bus.json"}) {
        std::string path = std::string(PYVARN_SOURCE_DIR) + "/examples/" + name;
        EXPECT_NO_THROW(Bus::fromFile(path)) << path;
    }
    Bus demo = Bus::fromFile(std::string(PYVARN_SOURCE_DIR) + "/examples/demo-bus.json");
    // The summary is streamed into the failure message, since a bare npos comparison would not
    // show what was there instead.
    EXPECT_NE(demo.summary().find("module 5 (climate sensor)"), std::string::npos) << demo.summary();
}

// An input and the full message it must raise. The input is JSON text in one test and a file path
// in UnreadableFile.
struct BadCase {
    std::string json;
    std::string message;
};

// Messages are compared whole, with the path to the faulty place and the lists of accepted names.
// Adding a key, signal or fault kind to the parser therefore means changing the rows that quote
// those lists.
TEST(SimDescription, BadDescriptionsNameThePlace) {
    // A std::string, because kModule5 is a pointer and + cannot join a pointer to a string
    // literal.
    const std::string m5 = kModule5;
    // The number ranges take in both the signed and the unsigned reading of a width: a byte goes
    // from -128 to 255, and a three-byte long from -8388608 to 16777215, so 16777216 is the first
    // value refused.
    const BadCase cases[] = {
        {R"({"modules": [)",
         "t.json: parse error at line 1, column 14: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {R"([])", "t.json: must be an object, not an array"},
        {R"({})", "t.json: needs \"modules\", an array of module descriptions"},
        {R"({"modules": {}})", "t.json: modules: must be an array, not an object"},
        {R"({"modules": [], "modems": 1})",
         "t.json: unknown key \"modems\" (expected one of: name, comment, modules, faults)"},
        {R"({"modules": [{"name": "x"}]})", "t.json: modules[0]: needs an \"address\" (0..255)"},
        {R"({"modules": [{"address": 300}]})", "t.json: modules[0].address: 300 is out of range 0..255"},
        {R"({"modules": [{"address": "five"}]})",
         "t.json: modules[0].address: must be a number, not the string \"five\""},
        {R"({"modules": [{"address": "5"}]})",
         "t.json: modules[0].address: must be a number, not the string \"5\""},
        {R"({"modules": [{"address": 5}, {"address": 5}]})",
         "t.json: modules[1].address: address 5 is already taken by modules[0]"},
        {R"({"modules": [{"address": 5, "address": 6}]})",
         "t.json: modules[0].address: duplicate key \"address\""},
        {R"({"modules": [{"adress": 5}]})",
         "t.json: modules[0]: unknown key \"adress\" (expected one of: address, name, comment, commands, "
         "send_data, unknown, registers, unsolicited)"},
        {(m5 + R"("16": {"signal": "ACX"}}}]})"),
         "t.json: modules[0].commands[\"16\"].signal: unknown signal \"ACX\" (ACK, NOD, ACN, ACY, ACW, DSC, "
         "NAK, "
         "COL, UND, EER, or a code 129..255)"},
        {(m5 + R"("16": "ACX"}}]})"),
         "t.json: modules[0].commands[\"16\"]: unknown signal \"ACX\" (ACK, NOD, ACN, ACY, ACW, DSC, NAK, "
         "COL, "
         "UND, EER, or a code 129..255)"},
        {(m5 + R"("16": {"signal": 128}}}]})"),
         "t.json: modules[0].commands[\"16\"].signal: 128 is out of range 129..255"},
        {(m5 + R"("256": "ACK"}}]})"),
         "t.json: modules[0].commands[\"256\"]: a command id is 0..255, written in decimal or 0x hex"},
        {(m5 + R"("0x10": "ACK", "16": "ACK"}}]})"),
         "t.json: modules[0].commands[\"16\"]: command 16 is already described as \"0x10\""},
        {(m5 + R"("16": {"byte": 1, "signal": "ACK"}}}]})"),
         "t.json: modules[0].commands[\"16\"]: more than one answer: \"byte\" and \"signal\""},
        {(m5 + R"("16": {"byte": 1, "word": 2}}}]})"),
         "t.json: modules[0].commands[\"16\"]: more than one value: \"byte\" and \"word\""},
        {(m5 + R"("16": {"byte": 256}}}]})"),
         "t.json: modules[0].commands[\"16\"].byte: 256 is out of range -128..255"},
        {(m5 + R"("16": {"long": 16777216}}}]})"),
         "t.json: modules[0].commands[\"16\"].long: 16777216 is out of range -8388608..16777215"},
        {(m5 + R"("16": {"byte": 1.5}}}]})"),
         "t.json: modules[0].commands[\"16\"].byte: must be an integer, not 1.5"},
        {(m5 + R"("16": {"int": 1}}}]})"),
         "t.json: modules[0].commands[\"16\"]: \"int\" needs a \"width\" in bytes (1..8)"},
        {(m5 + R"("16": 42}}]})"),
         "t.json: modules[0].commands[\"16\"]: a bare number is ambiguous: write {\"byte\": N}, {\"word\": "
         "N}, "
         "{\"long\": N} or {\"data\": [...]}"},
        {(m5 + R"("16": {"data": [1, 300]}}}]})"),
         "t.json: modules[0].commands[\"16\"].data[1]: 300 is out of range 0..255"},
        {(m5 + R"("16": {"hex": "01 2"}}}]})"),
         "t.json: modules[0].commands[\"16\"].hex: odd number of hex digits"},
        {(m5 + R"("16": {"delay_ms": 3}}}]})"),
         "t.json: modules[0].commands[\"16\"]: no answer given (one of data, hex, text, byte, word, long, "
         "int, "
         "signal, load, wire, silent; or store, which answers ACK)"},
        {(m5 + R"("16": {"byte": 1, "delay_ms": -1}}}]})"),
         "t.json: modules[0].commands[\"16\"].delay_ms: must be 0..60000 ms"},
        {(m5 + R"("16": {"byte": 1, "dealy_ms": 1}}}]})"),
         "t.json: modules[0].commands[\"16\"]: unknown key \"dealy_ms\" (expected one of: data, hex, text, "
         "byte, "
         "word, long, int, width, signed, signal, silent, load, wire, store, request, delay_ms, gap_ms, "
         "split, "
         "leading_end, bad_crc, truncate, no_end, garbage, comment)"},
        {(m5 + R"("16": {"store": "t", "request": "words"}}}]})"),
         "t.json: modules[0].commands[\"16\"].request: unknown request payload \"words\" (none, byte, word, "
         "long, "
         "data, or a byte count)"},
        {(m5 + R"("16": {"load": "t"}}}]})"),
         "t.json: modules[0]: register \"t\" is loaded but never stored nor given under \"registers\""},
        {(m5 + R"("16": {"wire": "87 c0", "bad_crc": true}}}]})"),
         "t.json: modules[0].commands[\"16\"].bad_crc: does not apply to a \"wire\" answer"},
        {(m5 + R"("16": {"cycle": []}}}]})"),
         "t.json: modules[0].commands[\"16\"].cycle: must be a non-empty array of answers"},
        {(m5 + R"("16": {"cycle": ["ACK", "AKC"]}}}]})"),
         "t.json: modules[0].commands[\"16\"].cycle[1]: unknown signal \"AKC\" (ACK, NOD, ACN, ACY, ACW, "
         "DSC, NAK, "
         "COL, UND, EER, or a code 129..255)"},
        {R"({"modules": [{"address": 40, "unsolicited": {"interval_ms": 10, "values": [1]}}]})",
         "t.json: modules[0].unsolicited: unsolicited frames carry a 5-bit address; module address 40 is "
         "above 31"},
        {R"({"modules": [{"address": 4, "unsolicited": {"interval_ms": 10, "values": [1], "step": [1, 2]}}]})",
         "t.json: modules[0].unsolicited.step: must be an array as long as \"values\" (1)"},
        {R"({"modules": [], "faults": {"rate": 2}})", "t.json: faults.rate: must be a number 0..1"},
        {R"({"modules": [], "faults": {"kinds": ["fire"]}})",
         "t.json: faults.kinds[0]: unknown fault \"fire\" (silence, delay, split, leading_end, bad_crc, "
         "truncate, "
         "no_end, garbage)"},
        {R"({"modules": [{"address": 5, "registers": {"r": {"word": 70000}}}]})",
         "t.json: modules[0].registers.r.word: 70000 is out of range -32768..65535"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.json), c.message) << c.json;
}

// The limit applies to the escaped bytes. A hundred data bytes with address, command, CRC and end
// byte would fit in 128, but 192 is 0xC0, which goes out as DB DC, so the data alone takes 200.
TEST(SimDescription, OversizedAnswerIsRefused) {
    std::string data;
    for (int i = 0; i < 100; ++i) data += (i ? ", " : "") + std::string("192");  // every byte needs an escape
    // The closing braces end the answer, the commands, the module, the array and the document, in
    // that order.
    std::string msg = errorOf(std::string(kModule5) + R"("16": {"data": [)" + data + "]}}}]}");
    EXPECT_NE(msg.find("more than 128"), std::string::npos) << msg;
}

// Failures to read a file arrive as the same DescriptionError as faults in its content, with the
// path in front. The first row quotes the system's own error text, so it depends on the wording of
// the C library and its locale.
TEST(SimDescription, UnreadableFile) {
    const std::string examples = std::string(PYVARN_SOURCE_DIR) + "/examples";
    const BadCase cases[] = {
        {"/nonexistent/bus.json", "/nonexistent/bus.json: cannot be read: No such file or directory"},
        {examples, examples + ": is a directory, not a bus description (a JSON file)"},
    };
    // errorOf() cannot serve here, as it parses its argument as JSON text instead of opening it.
    // ADD_FAILURE records a wrongly accepted path and lets the loop go on.
    for (const auto& c : cases) {
        try {
            Bus::fromFile(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const varnsim::DescriptionError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Standard JSON has no comments, so this pins an extension of the parser, in both the line and the
// block form. A bus without modules is valid and has an empty summary.
TEST(SimDescription, CommentsAreAllowed) {
    Bus bus = Bus::fromJson("// a bus\n{\"modules\": [/* none */]}");
    EXPECT_EQ(bus.summary(), "");
}

// ---- Answers, without a line -----------------------------------------------------------------

TEST(SimServe, AnswerKinds) {
    // Numbers go out low byte first: 4660 is 0x1234 and becomes 34 12, the long -2 becomes FE FF
    // FF, and 258 at width 4 becomes 02 01 00 00. Module 6 describes no commands, so any request
    // to it takes the "unknown" path.
    Bus bus = Bus::fromJson(R"({"modules": [{"address": 5, "commands": {
        "0x10": {"byte": 42}, "0x11": {"word": 4660}, "0x12": {"long": -2}, "0x13": {"int": 258, "width": 4},
        "0x14": {"data": [1, 2, 3]}, "0x15": {"text": "hi"}, "0x16": {"hex": "c0 db"}, "0x17": [9],
        "0x18": "ACW", "0x19": {"signal": 200}, "0x1a": "silent", "0x1b": {"wire": "80 c0"}}},
        {"address": 6, "unknown": "silent", "commands": {}}]})");
    // The expected bytes are the whole answer with its end byte. Data answers repeat the address
    // and command id and carry a CRC, signals are one code byte without a CRC, and a "wire" answer
    // goes out exactly as written.
    struct Row {
        std::uint8_t command;
        Plan::Verdict verdict;
        Bytes wire;
    } rows[] = {
        {0x10, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x10, {42})},
        {0x11, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x11, {0x34, 0x12})},
        {0x12, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x12, {0xFE, 0xFF, 0xFF})},
        {0x13, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x13, {0x02, 0x01, 0, 0})},
        {0x14, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x14, {1, 2, 3})},
        {0x15, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x15, {'h', 'i'})},
        {0x16, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x16, {0xC0, 0xDB})},
        {0x17, Plan::Verdict::Answered, varnsim::dataFrameWire(5, 0x17, {9})},
        {0x18, Plan::Verdict::Answered, {210, 0xC0}},
        {0x19, Plan::Verdict::Answered, {200, 0xC0}},
        {0x1a, Plan::Verdict::Silent, {}},
        {0x1b, Plan::Verdict::Answered, {0x80, 0xC0}},
        {0x77, Plan::Verdict::Answered, {180, 0xC0}},  // unknown command: ACN
    };
    // The command is cast to int for the failure message, because a std::uint8_t would be streamed
    // as a character.
    for (const auto& row : rows) {
        auto p = serve(bus, {5, row.command});
        EXPECT_EQ(p->verdict, row.verdict) << int(row.command);
        EXPECT_EQ(sent(*p), row.wire) << int(row.command);
    }
    EXPECT_EQ(serve(bus, {6, 0x10})->verdict, Plan::Verdict::Silent);    // "unknown": "silent"
    EXPECT_EQ(serve(bus, {7, 0x10})->verdict, Plan::Verdict::NoModule);  // no module there
    EXPECT_EQ(serve(bus, {5})->verdict, Plan::Verdict::Short);           // address and CRC only
    EXPECT_EQ(serve(bus, {})->verdict, Plan::Verdict::Short);            // CRC alone

    // Built by hand, since the helper always frames correctly. The wire is 05 10 31 C0, so index 2
    // is the CRC, which becomes 0x30 while address and command stay valid.
    Bytes bad = varnsim::frameWire({5, 0x10});
    bad[2] ^= 1;
    Plan p;
    bus.serve(bad.data(), bad.size() - 1, p);
    EXPECT_EQ(p.verdict, Plan::Verdict::BadCrc);
}

TEST(SimServe, StoreLoadAndRequestPayload) {
    // The steps below share this bus and depend on their order. "level" starts at 7, while "text"
    // and "w" have no value until a request stores one; loading them is still a valid description
    // because something in the module stores them.
    Bus bus = Bus::fromJson(R"({"modules": [{"address": 9,
        "registers": {"level": {"byte": 7}},
        "send_data": {"store": "text"},
        "commands": {"1": {"request": "byte", "store": "level"}, "2": {"load": "level", "width": 1},
                     "3": {"load": "text"}, "4": {"request": "word", "store": "w"},
                     "5": {"load": "w", "width": 3, "signed": true}, "6": {"load": "w", "width": 1}}}]})");
    EXPECT_EQ(sent(*serve(bus, {9, 2})), varnsim::dataFrameWire(9, 2, {7}));
    // 135 is ACK, the answer of a command that only stores. The read after it shows that the byte
    // 0x41 replaced the initial 7.
    EXPECT_EQ(sent(*serve(bus, {9, 1, 0x41})), (Bytes{135, 0xC0}));
    EXPECT_EQ(sent(*serve(bus, {9, 2})), varnsim::dataFrameWire(9, 2, {0x41}));
    EXPECT_EQ(sent(*serve(bus, {9, 1, 1, 2})), (Bytes{150, 0xC0}));  // two bytes to a byte command: NAK
    EXPECT_EQ(sent(*serve(bus, {9, 2})), varnsim::dataFrameWire(9, 2, {0x41}));  // unchanged
    // Nothing stored yet: not ready.
    EXPECT_EQ(sent(*serve(bus, {9, 3})), (Bytes{165, 0xC0}));
    // sendData: the command-id position holds the count, 7 here; described commands come first.
    const Bytes text{'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    // Seven letters, because the ids 1 to 6 belong to described commands: a text of three bytes
    // would carry the count 3 and be taken as command 3.
    Bytes request{9, 7};
    request.insert(request.end(), text.begin(), text.end());
    EXPECT_EQ(sent(*serve(bus, request)), (Bytes{135, 0xC0}));
    EXPECT_EQ(sent(*serve(bus, {9, 3})), varnsim::dataFrameWire(9, 3, text));
    // Reads the register straight from the bus, so the stored bytes are checked apart from the
    // answer that loads them.
    EXPECT_EQ(bus.reg(9, "text"), text);
    EXPECT_EQ(sent(*serve(bus, {9, 7, 'x'})), (Bytes{180, 0xC0}));  // count and size differ: unknown command
    // A word read back as a sign-extended long and cut to a byte.
    EXPECT_EQ(sent(*serve(bus, {9, 4, 0xFE, 0xFF})), (Bytes{135, 0xC0}));
    // The stored FE FF is -2 as a signed word, so the third byte is filled with FF to keep the
    // value.
    EXPECT_EQ(sent(*serve(bus, {9, 5})), varnsim::dataFrameWire(9, 5, {0xFE, 0xFF, 0xFF}));
    // With the low byte first, cutting to width 1 keeps FE, the low byte.
    EXPECT_EQ(sent(*serve(bus, {9, 6})), varnsim::dataFrameWire(9, 6, {0xFE}));
    // Sets the register without a request. The new word is 1, whose sign bit is clear, so the same
    // signed load now fills the third byte with 0.
    EXPECT_TRUE(bus.setReg(9, "w", {1, 0}));
    EXPECT_EQ(sent(*serve(bus, {9, 5})), varnsim::dataFrameWire(9, 5, {1, 0, 0}));
    // A register that does not exist and a module that does not exist both give an empty optional,
    // not an empty byte vector.
    EXPECT_FALSE(bus.reg(9, "nothing").has_value());
    EXPECT_FALSE(bus.reg(8, "w").has_value());
}

TEST(SimServe, CycleTakesAnswersInTurn) {
    Bus bus = Bus::fromJson(
        R"({"modules": [{"address": 1, "commands": {"2": {"cycle": ["ACW", "ACW", {"byte": 5}]}}}]})");
    // Each request takes one step of the cycle. The second round shows that the fourth request
    // starts again at the first answer instead of staying on the last.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(sent(*serve(bus, {1, 2})), (Bytes{210, 0xC0}));
        EXPECT_EQ(sent(*serve(bus, {1, 2})), (Bytes{210, 0xC0}));
        EXPECT_EQ(sent(*serve(bus, {1, 2})), varnsim::dataFrameWire(1, 2, {5}));
    }
}

TEST(SimServe, StaticFaults) {
    // Each fault sits on its own command, so one request shows its effect alone. The command id is
    // part of the frame and of its CRC, so the expected frame is built anew for each command.
    Bus bus = Bus::fromJson(R"({"modules": [{"address": 5, "commands": {
        "1": {"byte": 42, "bad_crc": true}, "2": {"byte": 42, "leading_end": 2},
        "3": {"byte": 42, "truncate": 2}, "4": {"byte": 42, "no_end": true},
        "5": {"byte": 42, "garbage": "55 aa"}, "6": {"byte": 42, "split": [1, 2], "gap_ms": 3},
        "7": {"byte": 42, "split": 2, "delay_ms": 1.5}, "8": {"signal": "ACK", "bad_crc": true}}}]})");
    Bytes good = varnsim::dataFrameWire(5, 1, {42});  // 05 01 2a crc c0
    auto p = serve(bus, {5, 1});
    EXPECT_EQ(p->faults, Plan::kBadCrc);
    // Five bytes means that nothing in this frame needed an escape, so index 3 really is the CRC.
    EXPECT_EQ(p->wireLen, 5u);
    EXPECT_NE(p->wire[3], good[3]);

    // The two extra end bytes come before an otherwise intact frame.
    Bytes frame2 = varnsim::dataFrameWire(5, 2, {42});
    Bytes lead{0xC0, 0xC0};
    lead.insert(lead.end(), frame2.begin(), frame2.end());
    EXPECT_EQ(sent(*serve(bus, {5, 2})), lead);

    // Address and command remain, data and CRC are gone, and the end byte still follows, so a
    // reader sees a complete but too short frame.
    EXPECT_EQ(sent(*serve(bus, {5, 3})), (Bytes{5, 3, 0xC0}));
    Bytes frame4 = varnsim::dataFrameWire(5, 4, {42});
    frame4.pop_back();
    EXPECT_EQ(sent(*serve(bus, {5, 4})), frame4);
    // The garbage follows the end byte, so the frame before it stays whole.
    Bytes frame5 = varnsim::dataFrameWire(5, 5, {42});
    frame5.push_back(0x55);
    frame5.push_back(0xAA);
    EXPECT_EQ(sent(*serve(bus, {5, 5})), frame5);

    p = serve(bus, {5, 6});
    // ASSERT, because the cut entries below mean something only when there are three pieces.
    ASSERT_EQ(p->pieces, 3);
    // The list gives piece sizes, while cut holds the offset at which each piece ends: 1, then 1 +
    // 2 = 3, then the rest up to the full length of 5.
    EXPECT_EQ(p->cut[0], 1);
    EXPECT_EQ(p->cut[1], 3);
    EXPECT_EQ(p->cut[2], 5);
    EXPECT_EQ(p->gapUs, 3000u);
    // A plain number for "split" is the count of pieces, unlike the list of sizes above. Times are
    // given in milliseconds and kept in microseconds, so 1.5 becomes 1500.
    p = serve(bus, {5, 7});
    EXPECT_EQ(p->pieces, 2);
    EXPECT_EQ(p->delayUs, 1500u);
    // An exact comparison of the flags: both faults are reported, and nothing else, the random
    // flag included.
    EXPECT_EQ(p->faults, Plan::kSplit | Plan::kDelay);
    EXPECT_EQ(sent(*serve(bus, {5, 8})), (Bytes{135, 0x00, 0xC0}));  // two bytes: neither signal nor frame
}

TEST(SimServe, RandomFaultsRepeatWithTheSeed) {
    const char* json = R"({"modules": [{"address": 5, "commands": {"1": {"word": 4660}}}],
                          "faults": {"rate": 0.5, "seed": 99}})";
    // Collects the fault flags and the bytes of 200 answers to the same request. Both are
    // compared, as a delay or a split changes the flags but not the bytes.
    auto run = [&](Bus bus) {
        std::vector<std::pair<int, Bytes>> seen;
        for (int i = 0; i < 200; ++i) {
            auto p = serve(bus, {5, 1});
            seen.emplace_back(p->faults, sent(*p));
        }
        return seen;
    };
    auto a = run(Bus::fromJson(json));
    auto b = run(Bus::fromJson(json));
    EXPECT_EQ(a, b);
    // At a rate of 0.5 about 100 of the 200 answers should be faulty, with a standard deviation
    // near 7, so the bounds 60 and 140 are wide. The seed is fixed, so the count does not vary
    // between runs.
    int faulty = 0;
    for (const auto& s : a) faulty += (s.first & Plan::kRandom) != 0;
    EXPECT_GT(faulty, 60);
    EXPECT_LT(faulty, 140);

    Bus other = Bus::fromJson(json);
    // Overrides the rate and seed of the description. The rate stays at 0.5, so only the seed can
    // account for the different sequence.
    other.setRandomFaults(0.5, 100);
    EXPECT_NE(run(other), a);
    Bus none = Bus::fromJson(json);
    // A rate of 0 turns random faults off altogether, though the description asks for 0.5.
    none.setRandomFaults(0, 99);
    for (const auto& s : run(none)) EXPECT_EQ(s.first, 0);
}

TEST(SimServe, UnsolicitedFrames) {
    Bus bus = Bus::fromJson(R"({"modules": [{"address": 7, "unsolicited":
        {"interval_ms": 10, "command": "0x40", "values": [100, 65535], "step": [1, 1], "count": 5,
         "bad_crc_every": 4}}]})");
    ASSERT_TRUE(bus.hasUnsolicited());
    std::uint8_t out[256];
    // Times are in microseconds on the caller's clock, so the test never waits. Without "start_ms"
    // the first frame is due one interval after the start, at 10000, and one microsecond earlier
    // there is nothing to send.
    bus.startClock(0);
    EXPECT_EQ(bus.nextUnsolicitedUs(), 10000);
    EXPECT_EQ(bus.unsolicited(9999, out), 0u);
    for (int i = 0; i < 5; ++i) {
        std::int64_t t = 10000 * (i + 1);
        std::size_t n = bus.unsolicited(t, out);
        ASSERT_GT(n, 0u);
        // Asks again at the same instant, writing to the other half of the buffer so that the
        // frame still to be decoded could not be overwritten.
        EXPECT_EQ(bus.unsolicited(t, out + 128), 0u);  // one per interval
        std::uint8_t raw[64];
        std::size_t k = varnsim::slipDecode(out, n, raw);
        // Address byte, command id, two words of two bytes each and the CRC make seven.
        ASSERT_EQ(k, 7u);
        // The low five bits are the address and the two above them the sequence number. For i = 2
        // the byte is 7 | 3 << 5 = 0x67; for i = 3 the number wraps to 0 and the byte is 7.
        EXPECT_EQ(raw[0], 7 | (((1 + i) & 3) << 5));  // sequence numbers 1, 2, 3, 0, 1
        EXPECT_EQ(raw[1], 0x40);
        EXPECT_EQ(raw[2] | raw[3] << 8, 100 + i);
        // The second value wraps as a 16-bit word: 65535 is followed by 0, then 1, while the first
        // value counts on by its own step.
        EXPECT_EQ(raw[4] | raw[5] << 8, (65535 + i) & 0xFFFF);
        // A CRC taken over the data and its own CRC byte is 0 when they match, so the decoded
        // bytes are checked without cutting off the last one.
        EXPECT_EQ(varnsim::crc8(raw, k) == 0, i != 3) << i;  // the fourth has a bad CRC
    }
    EXPECT_EQ(bus.nextUnsolicitedUs(), -1);  // count reached
}

// A replug serves the same bus on a new device and starts its clock again: the schedule starts
// afresh, the modules' frames go on where they were.
TEST(SimServe, UnsolicitedFramesGoOnAcrossARestartedClock) {
    // With "start_ms" the first frame is due 5 ms after the clock starts, and the interval counts
    // from there: 5000, then 15000.
    Bus bus = Bus::fromJson(R"({"modules": [{"address": 7, "unsolicited":
        {"interval_ms": 10, "start_ms": 5, "values": [100], "step": [1], "count": 4}}]})");
    std::uint8_t out[256], raw[64];
    // Uses EXPECT because ASSERT returns without a value, which does not compile in a lambda that
    // returns one. Five decoded bytes are the address, the command id, one word and the CRC.
    auto next = [&](std::int64_t t) {
        std::size_t n = bus.unsolicited(t, out);
        EXPECT_GT(n, 0u);
        EXPECT_EQ(varnsim::slipDecode(out, n, raw), 5u);
        return std::make_pair(raw[0] >> 5 & 3, raw[2] | raw[3] << 8);  // sequence number, value
    };
    bus.startClock(0);
    EXPECT_EQ(next(5000), std::make_pair(1, 100));
    EXPECT_EQ(next(15000), std::make_pair(2, 101));
    // The new start moves the due time to 1000000 + 5000, but the sequence number and the value
    // continue with 3 and 102 instead of going back to 1 and 100.
    bus.startClock(1000000);
    EXPECT_EQ(bus.nextUnsolicitedUs(), 1005000);
    EXPECT_EQ(next(1005000), std::make_pair(3, 102));
    // The sequence number wraps from 3 to 0 here, while the value goes on to 103. This is the
    // fourth frame, two before the restart and two after it.
    EXPECT_EQ(next(1015000), std::make_pair(0, 103));
    EXPECT_EQ(bus.nextUnsolicitedUs(), -1);  // the count is of the whole run, not of one plug
}

}  // namespace
