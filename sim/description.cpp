// The bus description: the JSON reader with its error messages, which builds the bus model.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bus_model.h"

namespace varnsim {

using namespace detail;

namespace {

using nlohmann::json;

// ---- Parsing helpers ---------------------------------------------------------------------------

bool identifier(const std::string& k) {
    // The casts matter: a char from UTF-8 text may be negative, which isalpha and isalnum do not
    // accept. A key that fails here is quoted in paths by member().
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// Builds the JSON path shown in error messages. A plain key is joined with a dot and other keys
// are quoted in brackets, so the key 0x10 under commands gives commands["0x10"].
std::string member(const std::string& path, const std::string& key) {
    if (identifier(key)) return path.empty() ? key : path + "." + key;
    return path + "[" + json(key).dump() + "]";
}

std::string element(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// A first pass over the text with nlohmann's SAX interface: syntax errors with line and column,
// and duplicate keys (which the DOM parser would quietly merge) with their path.
class Checker {
public:
    std::string error;

    // Scalars all go through value(), which does not reject them; it only keeps the array position
    // that path() needs. Returning false from a handler stops the parse.
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const std::string&) { return value(); }
    bool string(std::string&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) {
        // The new object is itself an element of the level around it, so it is counted there
        // before its own level is pushed. The other order would leave the enclosing array's index
        // behind.
        value();
        stack.push_back({true, {}, "", 0});
        return true;
    }
    bool key(std::string& k) {
        Level& top = stack.back();
        if (std::find(top.keys.begin(), top.keys.end(), k) != top.keys.end()) {
            // Set before path() is called, so that the message names the repeated key: a second
            // "name" in the first module reports modules[0].name.
            top.current = k;
            error = path() + ": duplicate key " + json(k).dump();
            return false;
        }
        top.keys.push_back(k);
        top.current = k;
        return true;
    }
    bool end_object() {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        value();
        stack.push_back({false, {}, "", 0});
        return true;
    }
    bool end_array() {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 7: syntax error ..."
        auto p = what.find("] ");
        error = p == std::string::npos ? what : what.substr(p + 2);
        return false;
    }

private:
    // One open object or array. Objects use keys and current, the key being read; arrays use
    // count, the number of elements begun so far.
    struct Level {
        bool object;
        std::vector<std::string> keys;
        std::string current;
        std::size_t count;
    };
    std::vector<Level> stack;

    bool value() {
        if (!stack.empty() && !stack.back().object) stack.back().count++;
        return true;
    }
    std::string path() const {
        std::string p;
        // An array with something open inside it has a count of at least 1, because value() ran
        // before the inner level was pushed, so count - 1 is the index of the element being read.
        for (const auto& l : stack) p = l.object ? member(p, l.current) : element(p, l.count - 1);
        return p;
    }
};

// Turns the parsed JSON into a Bus::Impl from the top down: parse() calls parseModule() for each
// module, which goes through parseEntry() to parseAnswer(), and small typed readers check the
// single values. The object holds just the origin text; results go into the arguments passed in or
// are returned. Readers take the path of their value, and the first error ends the whole read with
// an exception from fail().
class Parser {
public:
    explicit Parser(std::string origin) : origin(std::move(origin)) {}

    // Being noreturn lets callers go on after a failed check without a return or a dummy value, as
    // text() and integer() do. An empty path stands for the top level and is left out of the
    // message.
    [[noreturn]] void fail(const std::string& path, const std::string& msg) const {
        throw DescriptionError(origin + ": " + (path.empty() ? "" : path + ": ") + msg);
    }

    // j must be an object, since it.key() throws on other types, so callers run expectObject()
    // first or have tested is_object().
    void onlyKeys(const json& j, const std::string& path, std::initializer_list<const char*> allowed) const {
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || it.key() == a;
            if (!ok) {
                std::string list;
                for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
                fail(path, "unknown key " + json(it.key()).dump() + " (expected one of: " + list + ")");
            }
        }
    }

    void expectObject(const json& j, const std::string& path) const {
        if (!j.is_object()) fail(path, "must be an object, not " + kind(j));
    }

    static std::string kind(const json& j) {
        if (j.is_object()) return "an object";
        if (j.is_array()) return "an array";
        if (j.is_string()) return "a string";
        if (j.is_boolean()) return "a boolean";
        if (j.is_null()) return "null";
        return "a number";
    }

    // An integer, or a string holding one in decimal or 0x hexadecimal.
    std::int64_t integer(const json& j, const std::string& path, std::int64_t lo, std::int64_t hi) const {
        std::int64_t v = 0;
        bool ok = false;
        // Unsigned is tested first because is_number_integer() is true for unsigned values too,
        // and reading a value above the int64 limit as signed would turn it negative.
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            ok = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            v = static_cast<std::int64_t>(u);
        } else if (j.is_number_integer()) {
            v = j.get<std::int64_t>();
            ok = true;
        } else if (j.is_string()) {
            ok = parseIntText(j.get<std::string>(), v);
        } else if (j.is_number_float()) {
            fail(path, "must be an integer, not " + j.dump());
        }
        if (!ok) fail(path, "must be an integer, not " + (j.is_string() ? j.dump() : kind(j)));
        // Both bounds are inclusive, and the test covers strings too: with 0..255, "0x1FF" parses
        // as 511 and is refused here.
        if (v < lo || v > hi)
            fail(path,
                 std::to_string(v) + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
        return v;
    }

    // Takes the whole text or returns false; spaces and a plus sign are refused. v is written only
    // on success. The minus sign stands before the hex prefix, so "-0x10" gives -16.
    static bool parseIntText(const std::string& s, std::int64_t& v) {
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && s[i] == '-') {
            neg = true;
            ++i;
        }
        int base = 10;
        if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            base = 16;
            i += 2;
        }
        if (i >= s.size() || s.size() - i > 16) return false;
        std::int64_t r = 0;
        for (; i < s.size(); ++i) {
            int d;
            char c = s[i];
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            r = r * base + d;
        }
        v = neg ? -r : r;
        return true;
    }

    bool boolean(const json& j, const std::string& path) const {
        if (!j.is_boolean()) fail(path, "must be true or false, not " + kind(j));
        return j.get<bool>();
    }

    // Milliseconds (a number, fractions allowed) to microseconds.
    std::uint32_t millis(const json& j, const std::string& path, double hi = 60000) const {
        if (!j.is_number()) fail(path, "must be a number of milliseconds, not " + kind(j));
        double ms = j.get<double>();
        if (!(ms >= 0) || ms > hi) fail(path, "must be 0.." + std::to_string(static_cast<int>(hi)) + " ms");
        // Rounded to the nearest microsecond, so 2.5 ms becomes 2500. The largest bound passed in,
        // 3600000 ms, gives 3600000000, which still fits 32 bits; a bound above about 4294967 ms
        // would not.
        return static_cast<std::uint32_t>(std::llround(ms * 1000));
    }

    std::string text(const json& j, const std::string& path) const {
        if (!j.is_string()) fail(path, "must be a string, not " + kind(j));
        return j.get<std::string>();
    }

    std::vector<std::uint8_t> byteArray(const json& j, const std::string& path, std::size_t max) const {
        if (!j.is_array()) fail(path, "must be an array of bytes, not " + kind(j));
        if (j.size() > max) fail(path, std::to_string(j.size()) + " bytes, more than " + std::to_string(max));
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < j.size(); ++i)
            out.push_back(static_cast<std::uint8_t>(integer(j[i], element(path, i), 0, 255)));
        return out;
    }

    std::vector<std::uint8_t> hexBytes(const json& j, const std::string& path, std::size_t max) const {
        std::string s = text(j, path);
        std::vector<std::uint8_t> out;
        int nibble = -1;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == ' ' || c == ':' || c == ',' || c == '\t') {
                // Separators may stand only between whole bytes: "01 A0" and "01A0" give the same
                // two bytes, while "1 A0" is refused instead of being read as 1A.
                if (nibble >= 0) fail(path, "odd number of hex digits before position " + std::to_string(i));
                continue;
            }
            int d =
                std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                    : -1;
            if (d < 0) fail(path, "not a hex digit: " + json(std::string(1, c)).dump());
            if (nibble < 0) {
                nibble = d;
            } else {
                out.push_back(static_cast<std::uint8_t>(nibble * 16 + d));
                nibble = -1;
            }
        }
        if (nibble >= 0) fail(path, "odd number of hex digits");
        if (out.size() > max)
            fail(path, std::to_string(out.size()) + " bytes, more than " + std::to_string(max));
        return out;
    }

    // Bytes, or byte/word/long/int with its width, or a signal: whichever the object holds.
    std::vector<std::uint8_t> littleEndian(const json& j, const std::string& path, int width) const {
        // The range spans both the signed and the unsigned reading of the width: one byte takes
        // -128..255 and two take -32768..65535. Width 8 is set apart because a shift by 64 bits
        // would be undefined, so there the upper bound is the signed maximum.
        std::int64_t lo =
            width >= 8 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t(1) << (8 * width - 1));
        std::int64_t hi =
            width >= 8 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t(1) << (8 * width)) - 1;
        std::uint64_t v = static_cast<std::uint64_t>(integer(j, path, lo, hi));
        std::vector<std::uint8_t> out;
        // The value was converted to unsigned, so negative numbers go out in two's complement, low
        // byte first: -2 at width 2 gives FE FF.
        for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return out;
    }

    int signal(const json& j, const std::string& path) const {
        // A number must be a code in 129..255; a string goes to signalCode(), which takes a name
        // or a code in digits, so 135, "135" and "ACK" mean the same.
        if (j.is_number()) return static_cast<int>(integer(j, path, 129, 255));
        std::string s = text(j, path);
        int code = signalCode(s);
        if (code < 0)
            fail(path, "unknown signal " + json(s).dump() +
                           " (ACK, NOD, ACN, ACY, ACW, DSC, NAK, COL, UND, EER, or a code 129..255)");
        return code;
    }

    // The value kinds shared by answers and register values. Returns true when j holds one.
    bool valueBytes(const json& j, const std::string& path, std::vector<std::uint8_t>& out,
                    const char*& which) const {
        static const char* const kinds[] = {"data", "hex", "text", "byte", "word", "long", "int"};
        // The loop goes on after a match, so that two values in one object are an error and not a
        // silent choice. which points at a string literal and stays valid after the return.
        which = nullptr;
        for (const char* k : kinds) {
            if (!j.contains(k)) continue;
            if (which) fail(path, std::string("more than one value: \"") + which + "\" and \"" + k + "\"");
            which = k;
        }
        if (!which) return false;
        std::string p = member(path, which);
        const json& v = j.at(which);
        std::string w = which;
        if (w == "data")
            out = byteArray(v, p, kMaxData);
        else if (w == "hex")
            out = hexBytes(v, p, kMaxData);
        else if (w == "text") {
            std::string s = text(v, p);
            if (s.size() > kMaxData)
                fail(p, std::to_string(s.size()) + " bytes, more than " + std::to_string(kMaxData));
            out.assign(s.begin(), s.end());
        } else if (w == "byte")
            out = littleEndian(v, p, 1);
        else if (w == "word")
            out = littleEndian(v, p, 2);
        else if (w == "long")
            out = littleEndian(v, p, 3);
        else {
            // Only "int" has no width of its own. A "width" beside another kind is not rejected
            // here; registerValue() and parseAnswer() do that, since "load" also uses the key.
            if (!j.contains("width")) fail(path, "\"int\" needs a \"width\" in bytes (1..8)");
            int width = static_cast<int>(integer(j.at("width"), member(path, "width"), 1, 8));
            out = littleEndian(v, p, width);
        }
        return true;
    }

    std::vector<std::uint8_t> registerValue(const json& j, const std::string& path) const {
        if (j.is_array()) return byteArray(j, path, kMaxData);
        expectObject(j, path);
        onlyKeys(j, path, {"data", "hex", "text", "byte", "word", "long", "int", "width", "comment"});
        std::vector<std::uint8_t> out;
        const char* which;
        if (!valueBytes(j, path, out, which))
            fail(path, "needs a value: data, hex, text, byte, word, long, or int with width");
        if (j.contains("width") && std::string(which) != "int")
            fail(member(path, "width"), "only goes with \"int\"");
        return out;
    }

    // Finds a register by name or adds an empty one, so that a command may name a register that is
    // not declared. It returns an index, not a pointer, because adding to regs can move the
    // others.
    int registerIndex(Module& m, const std::string& name, const std::string& path) const {
        if (name.empty()) fail(path, "register name is empty");
        for (std::size_t i = 0; i < m.regs.size(); ++i)
            if (m.regs[i].name == name) return static_cast<int>(i);
        m.regs.emplace_back();
        m.regs.back().name = name;
        return static_cast<int>(m.regs.size() - 1);
    }

    // Absent keys keep the defaults in Faults. Unknown keys are not looked for here; parseAnswer()
    // has already run onlyKeys() over the same object.
    void parseFaults(const json& j, const std::string& path, Faults& f) const {
        if (j.contains("delay_ms")) f.delayUs = millis(j["delay_ms"], member(path, "delay_ms"));
        if (j.contains("gap_ms")) f.gapUs = millis(j["gap_ms"], member(path, "gap_ms"));
        if (j.contains("split")) {
            std::string p = member(path, "split");
            const json& s = j["split"];
            if (s.is_array()) {
                // Both forms lead to at most 16 pieces: up to 15 listed sizes with the rest as the
                // last, or 2..16 equal ones.
                if (s.empty() || s.size() > 15) fail(p, "must list 1..15 piece sizes");
                for (std::size_t i = 0; i < s.size(); ++i)
                    f.split.push_back(static_cast<std::uint16_t>(integer(s[i], element(p, i), 1, 512)));
            } else {
                f.splitEqual = static_cast<int>(integer(s, p, 2, 16));
            }
        }
        if (j.contains("leading_end")) {
            const json& v = j["leading_end"];
            f.leadingEnds = v.is_boolean() ? (v.get<bool>() ? 1 : 0)
                                           : static_cast<int>(integer(v, member(path, "leading_end"), 0, 64));
        }
        if (j.contains("bad_crc")) f.badCrc = boolean(j["bad_crc"], member(path, "bad_crc"));
        // 0 is a real setting, keeping no bytes before the end byte, and differs from the default
        // -1, which stands for no truncation.
        if (j.contains("truncate"))
            f.truncate = static_cast<int>(integer(j["truncate"], member(path, "truncate"), 0, 255));
        if (j.contains("no_end")) f.noEnd = boolean(j["no_end"], member(path, "no_end"));
        if (j.contains("garbage")) {
            const json& g = j["garbage"];
            std::string p = member(path, "garbage");
            f.garbage = g.is_string() ? hexBytes(g, p, 64) : byteArray(g, p, 64);
        }
    }

    // Works in steps: the shorthand forms return early, then the object form is checked for
    // unknown keys and for more than one answer, then store and request are read, and last come
    // the chosen answer and its faults. m is changed along the way, since store and load can add
    // registers.
    Answer parseAnswer(const json& j, const std::string& path, Module& m) const {
        Answer a;
        if (j.is_string()) {  // shorthand: "ACK", "silent"
            std::string s = j.get<std::string>();
            if (s == "silent")
                a.kind = Answer::Kind::Silent;
            else
                a.signal = static_cast<std::uint8_t>(signal(j, path));
            return a;
        }
        if (j.is_array()) {  // shorthand: data bytes
            a.kind = Answer::Kind::Data;
            a.bytes = byteArray(j, path, kMaxData);
            return a;
        }
        if (j.is_number())
            fail(path,
                 "a bare number is ambiguous: write {\"byte\": N}, {\"word\": N}, {\"long\": N} or "
                 "{\"data\": [...]}");
        expectObject(j, path);
        onlyKeys(j, path,
                 {"data",   "hex",    "text",        "byte",    "word",     "long",   "int",     "width",
                  "signed", "signal", "silent",      "load",    "wire",     "store",  "request", "delay_ms",
                  "gap_ms", "split",  "leading_end", "bad_crc", "truncate", "no_end", "garbage", "comment"});

        std::vector<const char*> kinds;
        std::vector<std::uint8_t> bytes;
        const char* which = nullptr;
        if (valueBytes(j, path, bytes, which)) kinds.push_back(which);
        for (const char* k : {"signal", "silent", "load", "wire"})
            if (j.contains(k)) kinds.push_back(k);
        // kinds may also be empty, and then kinds[0] must not be read, hence the empty() tests
        // further down. valueBytes() has added at most one entry, having refused two values
        // itself.
        if (kinds.size() > 1)
            fail(path, std::string("more than one answer: \"") + kinds[0] + "\" and \"" + kinds[1] + "\"");

        if (j.contains("store")) {
            std::string p = member(path, "store");
            a.store = registerIndex(m, text(j["store"], p), p);
            // Noted for parseModule(), which refuses a register that is loaded but has no source
            // of a value.
            m.regs[a.store].stored = true;
        }
        if (j.contains("request")) {
            const json& r = j["request"];
            std::string p = member(path, "request");
            if (r.is_string()) {
                std::string s = r.get<std::string>();
                if (s == "none")
                    a.expect = 0;
                else if (s == "byte")
                    a.expect = 1;
                else if (s == "word")
                    a.expect = 2;
                else if (s == "long")
                    a.expect = 3;
                else if (s == "data" || s == "any")
                    a.expect = -1;
                else
                    fail(p, "unknown request payload " + r.dump() +
                                " (none, byte, word, long, data, or a byte count)");
            } else {
                a.expect = static_cast<int>(integer(r, p, 0, 125));
            }
        }
        if (j.contains("width") &&
            (kinds.empty() || (std::string(kinds[0]) != "int" && std::string(kinds[0]) != "load")))
            fail(member(path, "width"), "only goes with \"int\" or \"load\"");
        if (j.contains("signed") && (kinds.empty() || std::string(kinds[0]) != "load"))
            fail(member(path, "signed"), "only goes with \"load\"");

        if (kinds.empty()) {
            // Without an answer the object must at least store something; it then answers 135, the
            // ACK code.
            if (a.store < 0)
                fail(path,
                     "no answer given (one of data, hex, text, byte, word, long, int, signal, load, wire, "
                     "silent; or store, which answers ACK)");
            a.kind = Answer::Kind::Signal;
            a.signal = 135;
        } else {
            std::string k = kinds[0];
            if (k == "signal") {
                a.kind = Answer::Kind::Signal;
                a.signal = static_cast<std::uint8_t>(signal(j["signal"], member(path, "signal")));
            } else if (k == "silent") {
                if (!boolean(j["silent"], member(path, "silent")))
                    fail(member(path, "silent"), "write true or leave it out");
                a.kind = Answer::Kind::Silent;
            } else if (k == "load") {
                std::string p = member(path, "load");
                a.kind = Answer::Kind::Load;
                // The register may not have a value yet: this can create it by name, and the check
                // at the end of parseModule() decides once all commands are known.
                a.reg = registerIndex(m, text(j["load"], p), p);
                if (j.contains("width"))
                    a.width = static_cast<int>(integer(j["width"], member(path, "width"), 1, kMaxData));
                if (j.contains("signed")) a.isSigned = boolean(j["signed"], member(path, "signed"));
            } else if (k == "wire") {
                const json& w = j["wire"];
                std::string p = member(path, "wire");
                a.kind = Answer::Kind::Wire;
                a.bytes = w.is_string() ? hexBytes(w, p, 256) : byteArray(w, p, 256);
            } else {
                a.kind = Answer::Kind::Data;
                a.bytes = bytes;
                // The data frame must fit the line: address, command id, data and CRC, escaped.
                std::uint8_t raw[kMaxData + 3] = {0, 0};
                // The address and command id stay 0 here, as this reader is not told them, so the
                // count is an estimate. Ten data bytes start at 14, with address, command id, CRC
                // and end byte besides the data, and each data or CRC byte that needs escaping
                // adds one.
                std::copy(bytes.begin(), bytes.end(), raw + 2);
                raw[bytes.size() + 2] = crc8(raw, bytes.size() + 2);
                std::size_t wire = bytes.size() + 4;
                for (std::size_t i = 2; i < bytes.size() + 3; ++i) wire += (raw[i] == kEnd || raw[i] == kEsc);
                if (wire > kMaxFrame)
                    fail(path, "the answer takes about " + std::to_string(wire) +
                                   " bytes in wire form, more than 128 (use \"wire\" for an overlong frame)");
            }
        }
        parseFaults(j, path, a.faults);
        // The bytes of a wire answer are given verbatim, so a wrong CRC or a missing end is
        // written straight into them, and these keys are refused even when false. Delay, split,
        // leading ends and garbage are still accepted.
        if (a.kind == Answer::Kind::Wire) {
            for (const char* k : {"bad_crc", "truncate", "no_end"})
                if (j.contains(k)) fail(member(path, k), "does not apply to a \"wire\" answer");
        }
        return a;
    }

    // Returns the index of the new entry in m.entries, which is what the command table, sendData
    // and unknown hold. A single answer becomes a cycle of length 1, so an entry is never empty.
    // Cycles do not nest, because parseAnswer() does not accept the key "cycle".
    int parseEntry(const json& j, const std::string& path, Module& m) const {
        Entry e;
        if (j.is_object() && j.contains("cycle")) {
            onlyKeys(j, path, {"cycle", "comment"});
            std::string p = member(path, "cycle");
            const json& c = j["cycle"];
            if (!c.is_array() || c.empty()) fail(p, "must be a non-empty array of answers");
            for (std::size_t i = 0; i < c.size(); ++i) e.cycle.push_back(parseAnswer(c[i], element(p, i), m));
        } else {
            e.cycle.push_back(parseAnswer(j, path, m));
        }
        m.entries.push_back(std::move(e));
        return static_cast<int>(m.entries.size() - 1);
    }

    void parseUnsolicited(const json& j, const std::string& path, Module& m) const {
        expectObject(j, path);
        onlyKeys(j, path,
                 {"interval_ms", "command", "values", "step", "count", "start_ms", "seq_start", "seq_step",
                  "bad_crc_every", "quiet_ms", "comment"});
        Unsolicited& u = m.unsol;
        if (m.address > 31)
            fail(path, "unsolicited frames carry a 5-bit address; module address " +
                           std::to_string(m.address) + " is above 31");
        if (!j.contains("interval_ms")) fail(path, "needs \"interval_ms\"");
        u.intervalUs = millis(j["interval_ms"], member(path, "interval_ms"), 3600000);
        if (u.intervalUs < 100) fail(member(path, "interval_ms"), "must be at least 0.1 ms");
        if (j.contains("command"))
            u.command = static_cast<std::uint8_t>(integer(j["command"], member(path, "command"), 0, 255));
        if (!j.contains("values")) fail(path, "needs \"values\" (16-bit numbers)");
        const json& v = j["values"];
        std::string pv = member(path, "values");
        // 62 is the size of Unsolicited::current, which the loop at the end fills without a
        // further check.
        if (!v.is_array() || v.empty() || v.size() > 62) fail(pv, "must be an array of 1..62 numbers");
        for (std::size_t i = 0; i < v.size(); ++i)
            u.values.push_back(static_cast<int>(integer(v[i], element(pv, i), -32768, 65535)));
        // step is made as long as values even when the key is absent, with 0 for each value, so
        // one index serves both.
        u.step.assign(u.values.size(), 0);
        if (j.contains("step")) {
            const json& s = j["step"];
            std::string ps = member(path, "step");
            if (!s.is_array() || s.size() != u.values.size())
                fail(ps, "must be an array as long as \"values\" (" + std::to_string(u.values.size()) + ")");
            for (std::size_t i = 0; i < s.size(); ++i)
                u.step[i] = static_cast<int>(integer(s[i], element(ps, i), -65535, 65535));
        }
        if (j.contains("count"))
            u.count = static_cast<std::uint64_t>(integer(j["count"], member(path, "count"), 0, 1ll << 40));
        u.startUs =
            j.contains("start_ms") ? millis(j["start_ms"], member(path, "start_ms"), 3600000) : u.intervalUs;
        if (j.contains("seq_start"))
            u.seqStart = static_cast<int>(integer(j["seq_start"], member(path, "seq_start"), 0, 3));
        if (j.contains("seq_step"))
            u.seqStep = static_cast<int>(integer(j["seq_step"], member(path, "seq_step"), 0, 3));
        if (j.contains("quiet_ms")) u.quietUs = millis(j["quiet_ms"], member(path, "quiet_ms"), 3600000);
        if (j.contains("bad_crc_every"))
            u.badCrcEvery = static_cast<std::uint32_t>(
                integer(j["bad_crc_every"], member(path, "bad_crc_every"), 0, 1 << 30));
        // The running state starts from the settings just read, so this has to come after them; on
        // is set last, once nothing more can fail.
        u.seq = u.seqStart;
        for (std::size_t i = 0; i < u.values.size(); ++i) u.current[i] = static_cast<std::uint16_t>(u.values[i]);
        u.on = true;
    }

    // The module is built in a local and joins the bus at the end, so byAddress and modules change
    // together. The check for loaded registers comes after commands, send_data and unknown,
    // because a store in one of them can supply a register that another loads.
    void parseModule(const json& j, const std::string& path, Bus::Impl& bus) const {
        expectObject(j, path);
        onlyKeys(
            j, path,
            {"address", "name", "comment", "commands", "send_data", "unknown", "registers", "unsolicited"});
        Module m;
        // -1 marks a command id with no entry; the duplicate test below depends on it.
        std::fill(std::begin(m.table), std::end(m.table), -1);
        if (!j.contains("address")) fail(path, "needs an \"address\" (0..255)");
        // A quoted address is refused, unlike quoted values elsewhere: "5" next to 5 in a list of
        // modules is more likely a slip than a choice.
        const json& address = j["address"];
        if (address.is_string())
            fail(member(path, "address"), "must be a number, not the string " + address.dump());
        m.address = static_cast<std::uint8_t>(integer(address, member(path, "address"), 0, 255));
        if (bus.byAddress[m.address] >= 0)
            fail(member(path, "address"), "address " + std::to_string(m.address) +
                                              " is already taken by modules[" +
                                              std::to_string(bus.byAddress[m.address]) + "]");
        if (j.contains("name")) m.name = text(j["name"], member(path, "name"));

        if (j.contains("registers")) {
            std::string p = member(path, "registers");
            const json& r = j["registers"];
            expectObject(r, p);
            for (auto it = r.begin(); it != r.end(); ++it) {
                std::string rp = member(p, it.key());
                int idx = registerIndex(m, it.key(), rp);
                auto value = registerValue(it.value(), rp);
                // The reference is taken only after registerIndex(), which may move the registers.
                // Arrays, hex and text are limited to kMaxData bytes, the size of value.
                Register& reg = m.regs[idx];
                std::copy(value.begin(), value.end(), reg.value);
                reg.len = value.size();
                reg.set = true;
                reg.declared = true;
            }
        }
        if (j.contains("commands")) {
            std::string p = member(path, "commands");
            const json& c = j["commands"];
            expectObject(c, p);
            std::vector<std::string> keyOf(256);
            for (auto it = c.begin(); it != c.end(); ++it) {
                std::string cp = member(p, it.key());
                std::int64_t id;
                if (!parseIntText(it.key(), id) || id < 0 || id > 255)
                    fail(cp, "a command id is 0..255, written in decimal or 0x hex");
                // The checker compares keys as text, so "16" and "0x10" pass it as different keys.
                // Here both give id 16, and the second is refused with the spelling of the first,
                // kept in keyOf.
                if (m.table[id] >= 0)
                    fail(cp, "command " + std::to_string(id) + " is already described as " +
                                 json(keyOf[id]).dump());
                keyOf[id] = it.key();
                m.table[id] = static_cast<std::int16_t>(parseEntry(it.value(), cp, m));
                m.commandCount++;
            }
        }
        if (j.contains("send_data")) m.sendData = parseEntry(j["send_data"], member(path, "send_data"), m);
        // Command ids the module does not describe: ACN, as a real module answers them.
        const json unknown = j.contains("unknown") ? j["unknown"] : json("ACN");
        // The default goes through parseEntry() like a written one, so unknown holds a valid index
        // after this line and is no longer -1.
        m.unknown = parseEntry(unknown, member(path, "unknown"), m);
        if (j.contains("unsolicited")) parseUnsolicited(j["unsolicited"], member(path, "unsolicited"), m);

        // A register that is loaded must get a value somewhere: an initial one or a store.
        for (std::size_t e = 0; e < m.entries.size(); ++e)
            for (const Answer& a : m.entries[e].cycle)
                if (a.kind == Answer::Kind::Load && !m.regs[a.reg].stored && !m.regs[a.reg].declared)
                    fail(path, "register " + json(m.regs[a.reg].name).dump() +
                                   " is loaded but never stored nor given under \"registers\"");

        // Must be read before push_back, when size() is still the index the module will get.
        bus.byAddress[m.address] = static_cast<std::int16_t>(bus.modules.size());
        bus.modules.push_back(std::move(m));
    }

    void parseRandom(const json& j, const std::string& path, RandomFaults& rf) const {
        expectObject(j, path);
        onlyKeys(j, path, {"rate", "seed", "kinds", "delay_ms", "gap_ms", "garbage", "comment"});
        if (j.contains("rate")) {
            const json& r = j["rate"];
            if (!r.is_number() || !(r.get<double>() >= 0 && r.get<double>() <= 1))
                fail(member(path, "rate"), "must be a number 0..1");
            rf.rate = r.get<double>();
        }
        if (j.contains("seed")) {
            const json& s = j["seed"];
            // A non-negative JSON number may use all 64 bits. A string goes through integer(),
            // whose limit is the signed maximum, and a negative number is refused there.
            if (s.is_number_unsigned())
                rf.seed = s.get<std::uint64_t>();
            else
                rf.seed = static_cast<std::uint64_t>(
                    integer(s, member(path, "seed"), 0, std::numeric_limits<std::int64_t>::max()));
        }
        if (j.contains("kinds")) {
            std::string p = member(path, "kinds");
            const json& k = j["kinds"];
            if (!k.is_array() || k.empty()) fail(p, "must be a non-empty array of fault names");
            for (std::size_t i = 0; i < k.size(); ++i) {
                std::string name = text(k[i], element(p, i));
                int found = -1;
                // The position in kFaultNames is the FaultKind value, so the names and the enum
                // must keep the same order. A name listed twice is added twice.
                for (int f = 0; f < kfCount; ++f)
                    if (name == kFaultNames[f]) found = f;
                if (found < 0)
                    fail(element(p, i),
                         "unknown fault " + json(name).dump() +
                             " (silence, delay, split, leading_end, bad_crc, truncate, no_end, garbage)");
                rf.kinds.push_back(found);
            }
        }
        if (j.contains("delay_ms")) rf.delayUs = millis(j["delay_ms"], member(path, "delay_ms"));
        if (j.contains("gap_ms")) rf.gapUs = millis(j["gap_ms"], member(path, "gap_ms"));
        if (j.contains("garbage")) {
            const json& g = j["garbage"];
            std::string p = member(path, "garbage");
            rf.garbage = g.is_string() ? hexBytes(g, p, 64) : byteArray(g, p, 64);
        }
    }

    void parse(std::string_view text, Bus::Impl& bus) const {
        Checker checker;
        std::string owned(text);
        // The text is read twice: this pass only finds syntax errors and repeated keys, and the
        // one below builds the tree. Both must treat comments alike, or a text with comments would
        // pass one and fail the other; the last true in each call lets them through.
        if (!json::sax_parse(owned, &checker, json::input_format_t::json, true, true)) {
            throw DescriptionError(origin + ": " +
                                   (checker.error.empty() ? "not valid JSON" : checker.error));
        }
        json j = json::parse(owned, nullptr, true, true);
        expectObject(j, "");
        onlyKeys(j, "", {"name", "comment", "modules", "faults"});
        if (j.contains("name")) bus.name = this->text(j["name"], "name");
        if (!j.contains("modules")) fail("", "needs \"modules\", an array of module descriptions");
        const json& mods = j["modules"];
        if (!mods.is_array()) fail("modules", "must be an array, not " + kind(mods));
        // Modules are read in order, so their positions match the array indexes used in messages.
        // An empty array is allowed and gives a bus without modules.
        for (std::size_t i = 0; i < mods.size(); ++i) parseModule(mods[i], element("modules", i), bus);
        // The full list serves a bus without "faults". It is cleared before parseRandom() so that
        // the kinds named there do not add to it, and restored if none were named.
        for (int f = 0; f < kfCount; ++f) bus.rf.kinds.push_back(f);
        if (j.contains("faults")) {
            bus.rf.kinds.clear();
            parseRandom(j["faults"], "faults", bus.rf);
            if (bus.rf.kinds.empty())
                for (int f = 0; f < kfCount; ++f) bus.rf.kinds.push_back(f);
        }
        // next() advances state and leaves seed alone, so state must be set here, after the seed
        // has been read. The same seed then gives the same sequence.
        bus.rf.state = bus.rf.seed;
    }

private:
    std::string origin;
};

}  // namespace

// An error leaves parse() as an exception, and the half-filled bus is dropped with it, so a caller
// gets a complete bus or none.
Bus Bus::fromJson(std::string_view text, const std::string& origin) {
    Bus bus;
    bus.impl->origin = origin;
    Parser(origin).parse(text, *bus.impl);
    return bus;
}

Bus Bus::fromFile(const std::string& path) {
    // A directory opens as a stream and reads as nothing, which would pass for an empty text.
    struct stat st;
    // If stat() itself fails, for a missing path say, nothing is reported here and the open below
    // gives the reason.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw DescriptionError(path + ": is a directory, not a bus description (a JSON file)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DescriptionError(path + ": cannot be read: " + std::strerror(errno));
    std::ostringstream s;
    // An empty file reads as an empty string, which fromJson() then refuses as a syntax error.
    s << in.rdbuf();
    if (in.bad()) throw DescriptionError(path + ": cannot be read");
    return fromJson(s.str(), path);
}

}  // namespace varnsim
