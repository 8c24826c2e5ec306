#include "network.h"

#include "codec.h"
#include "process.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <time.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

[[noreturn]] void bad_url(std::string_view url, const std::string& why) {
    throw std::invalid_argument("bad bus URL '" + std::string(url) + "': " + why);
}

struct timespec to_timespec(long long microseconds) {
    if (microseconds < 0) microseconds = 0;
    return {static_cast<time_t>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) * 1000)};
}

// Addresses from getaddrinfo, freed however the connect ends.
struct Resolved {
    struct addrinfo* list = nullptr;
    ~Resolved() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs

std::string BusAddress::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool is_bus_url(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && scheme_char(text[i], i == 0)) ++i;
    return i > 0 && text.substr(i, 3) == "://";
}

BusAddress parse_bus_url(std::string_view url) {
    if (!is_bus_url(url)) bad_url(url, "not SCHEME://HOST:PORT");
    std::size_t mark = url.find("://");
    std::string scheme = lower(url.substr(0, mark));
    BusAddress address;
    if (scheme == "tcp")
        address.protocol = BusAddress::Protocol::RawTcp;
    else if (scheme == "rfc2217")
        address.protocol = BusAddress::Protocol::Rfc2217;
    else
        bad_url(url, "unknown scheme '" + scheme + "' (tcp or rfc2217)");

    std::string_view rest = url.substr(mark + 3);
    if (rest.find('@') != std::string_view::npos) bad_url(url, "a user part is not taken");
    std::size_t tail = rest.find_first_of("/?#");
    if (tail != std::string_view::npos) bad_url(url, "nothing may follow the port (a path, a query)");

    std::string_view port;
    if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) bad_url(url, "an unclosed '['");
        address.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (rest.empty() || rest[0] != ':') bad_url(url, "no port");
        port = rest.substr(1);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) bad_url(url, "no port");
        address.host = std::string(rest.substr(0, colon));
        if (address.host.find(':') != std::string::npos) bad_url(url, "an IPv6 address goes in brackets");
        port = rest.substr(colon + 1);
    }
    if (address.host.empty()) bad_url(url, "no host");
    if (port.empty()) bad_url(url, "no port");
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        bad_url(url, "the port is no number from 1 to 65535");
    long number = std::stol(std::string(port));
    if (number < 1 || number > 65535) bad_url(url, "the port is no number from 1 to 65535");
    address.port = std::to_string(number);
    return address;
}

// ---------------------------------------------------------------------------------------------
// Telnet

std::size_t TelnetCodec::escape(const unsigned char* in, std::size_t len, unsigned char* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        out[n++] = in[i];
        if (in[i] == IAC) out[n++] = IAC;
    }
    return n;
}

std::size_t TelnetCodec::subnegotiation(unsigned char command, const unsigned char* value, std::size_t len,
                                        unsigned char* out) {
    std::size_t n = 0;
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = COM_PORT;
    out[n++] = command;
    n += escape(value, len, out + n);
    out[n++] = IAC;
    out[n++] = SE;
    return n;
}

void TelnetCodec::queue(unsigned char verb, unsigned char option) {
    if (replyFill + 3 > kReplyRoom) return;  // a server that floods requests gets no more replies
    reply[replyFill++] = IAC;
    reply[replyFill++] = verb;
    reply[replyFill++] = option;
}

void TelnetCodec::open() {
    for (unsigned char option : {BINARY, SGA, COM_PORT}) {
        queue(WILL, option);
        ours |= 1ULL << option;
    }
    for (unsigned char option : {BINARY, SGA}) {
        queue(DO, option);
        theirs |= 1ULL << option;
    }
}

// Agrees to binary, no go-ahead and the COM-PORT option, refuses the rest (echo among them), and
// answers only a change, so that two ends that agree never loop. WILL and WONT speak of the
// server's side, DO and DONT of this client's.
void TelnetCodec::negotiate(unsigned char verb, unsigned char option) {
    const bool server = verb == WILL || verb == WONT;
    std::uint64_t& agreed = server ? theirs : ours;
    std::uint64_t& refused = server ? refusedTheirs : refusedOurs;
    const unsigned char yes = server ? DO : WILL, no = server ? DONT : WONT;
    const std::uint64_t bit = option < 64 ? 1ULL << option : 0;
    if (verb == WONT || verb == DONT) {  // an option withdrawn: acknowledged once
        if (agreed & bit) queue(no, option);
        agreed &= ~bit;
    } else if (wanted(option)) {
        if (!(agreed & bit)) queue(yes, option);
        agreed |= bit;
    } else if (!(refused & bit) || bit == 0) {
        queue(no, option);
        refused |= bit;
    }
}

void TelnetCodec::subnegotiated() {
    if (subFill < 2 || sub[0] != COM_PORT || sub[1] <= kServerOffset) return;
    unsigned int command = sub[1] - kServerOffset;
    if (command < 32) answers |= 1U << command;
    if (command == SET_BAUDRATE && subFill >= 6)
        rate = static_cast<std::uint32_t>(sub[2]) << 24 | static_cast<std::uint32_t>(sub[3]) << 16 |
               static_cast<std::uint32_t>(sub[4]) << 8 | sub[5];
}

std::size_t TelnetCodec::take(unsigned char* bytes, std::size_t len) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char b = bytes[i];
        switch (state) {
        case State::Data:
            if (b == IAC)
                state = State::Command;
            else
                bytes[out++] = b;
            break;
        case State::Command:
            state = State::Data;
            if (b == IAC) {
                bytes[out++] = IAC;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                verb = b;
                state = State::Option;
            } else if (b == SB) {
                subFill = 0;
                state = State::Sub;
            }  // any other command (NOP, go-ahead, a break) carries nothing for the line
            break;
        case State::Option:
            negotiate(verb, b);
            state = State::Data;
            break;
        case State::Sub:
            if (b == IAC)
                state = State::SubCommand;
            else if (subFill < sizeof sub)
                sub[subFill++] = b;
            break;
        case State::SubCommand:
            if (b == SE) {
                subnegotiated();
                state = State::Data;
            } else {  // IAC IAC inside: one 0xFF of the value
                if (subFill < sizeof sub) sub[subFill++] = b;
                state = State::Sub;
            }
            break;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Connection

NetworkLink::NetworkLink(const BusAddress& address, std::uint32_t bitsPerSecond, InterruptHandler interrupted)
    : where(address), interrupted(std::move(interrupted)), telnet(address.protocol == BusAddress::Protocol::Rfc2217) {
    try {
        connectWithin(kConnectMicroseconds);
        if (telnet) negotiate(bitsPerSecond);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        throw;
    }
}

void NetworkLink::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void NetworkLink::fail(const std::string& reason, int error) const {
    throw BaseRS485::ErrFatal(where.text() + ": " + reason, error);
}

void NetworkLink::connectWithin(long microseconds) {
    long long deadline = ExchangeEngine::now() + microseconds;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    Resolved resolved;
    int found = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &resolved.list);
    if (found == EAI_SYSTEM) fail(error_text(errno), errno);
    if (found != 0) fail(::gai_strerror(found), 0);

    int error = ECONNREFUSED;
    for (struct addrinfo* ai = resolved.list; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0 && errno != EINPROGRESS) {
            error = errno;
        } else if (!waitFor(POLLOUT, static_cast<long>(deadline - ExchangeEngine::now()))) {
            error = ETIMEDOUT;
        } else {
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
            if (error == 0) break;
        }
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) fail(error_text(error), error);

    // Small frames must leave at once, not wait for the acknowledgement of the previous one.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server or a network that vanished shows as an error within seconds, not hours: probes
    // after 2 s of silence, three of them a second apart, and sent data unacknowledged for 5 s.
    int idle = 2, interval = 1, count = 3;
    unsigned int unacknowledged = 5000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

// Binary both ways, then the rate and 8N1 without flow control; the settings count as made once
// the server has answered the rate, data size, parity and stop size.
void NetworkLink::negotiate(std::uint32_t bitsPerSecond) {
    codec.open();
    unsigned char out[TelnetCodec::kReplyRoom + 4 * 16];
    std::size_t n = codec.replyLength();
    std::memcpy(out, codec.replies(), n);
    codec.repliesSent();
    const unsigned char rate[4] = {static_cast<unsigned char>(bitsPerSecond >> 24),
                                   static_cast<unsigned char>(bitsPerSecond >> 16),
                                   static_cast<unsigned char>(bitsPerSecond >> 8),
                                   static_cast<unsigned char>(bitsPerSecond)};
    const unsigned char eight = 8, none = 1, one = 1, noFlowControl = 1;
    n += TelnetCodec::subnegotiation(TelnetCodec::SET_BAUDRATE, rate, 4, out + n);
    n += TelnetCodec::subnegotiation(TelnetCodec::SET_DATASIZE, &eight, 1, out + n);
    n += TelnetCodec::subnegotiation(TelnetCodec::SET_PARITY, &none, 1, out + n);
    n += TelnetCodec::subnegotiation(TelnetCodec::SET_STOPSIZE, &one, 1, out + n);
    n += TelnetCodec::subnegotiation(TelnetCodec::SET_CONTROL, &noFlowControl, 1, out + n);
    long long sent = ExchangeEngine::now();
    sendAll(out, n);

    const std::uint32_t needed = 1U << TelnetCodec::SET_BAUDRATE | 1U << TelnetCodec::SET_DATASIZE |
                                 1U << TelnetCodec::SET_PARITY | 1U << TelnetCodec::SET_STOPSIZE;
    long long deadline = sent + kConnectMicroseconds;
    unsigned char scratch[256];
    while ((codec.answered() & needed) != needed) {
        if (!waitInput(static_cast<long>(deadline - ExchangeEngine::now())))
            fail("no answer to the line settings (is it an RFC 2217 port?)", ETIMEDOUT);
        receive(scratch, sizeof scratch);  // line data before the settings are made are stale
    }
    answerTime.add(static_cast<long>(ExchangeEngine::now() - sent));
    if (codec.reportedRate() != bitsPerSecond)
        fail("the server set " + std::to_string(codec.reportedRate()) + " bit/s, not " +
                 std::to_string(bitsPerSecond),
             0);
}

bool NetworkLink::waitFor(short events, long microseconds) {
    long long deadline = ExchangeEngine::now() + std::max(0L, microseconds);
    for (;;) {
        struct pollfd ready = {fd, events, 0};
        struct timespec left = to_timespec(deadline - ExchangeEngine::now());
        int polled = ::ppoll(&ready, 1, &left, nullptr);
        if (polled >= 0) return polled > 0;
        if (errno != EINTR) fail(error_text(errno), errno);
        if (interrupted)
            interrupted();
        else
            fail(error_text(EINTR), EINTR);
    }
}

bool NetworkLink::waitInput(long microseconds) { return waitFor(POLLIN, microseconds); }

void NetworkLink::sendAll(const unsigned char* bytes, std::size_t len) {
    if (closedByPeer) fail(error_text(EPIPE), EPIPE);
    long long deadline = ExchangeEngine::now() + kConnectMicroseconds;
    while (len > 0) {
        ssize_t sent = ::send(fd, bytes, len, MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes += sent;
            len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ended(errno);
        if (!waitFor(POLLOUT, static_cast<long>(deadline - ExchangeEngine::now()))) fail(error_text(ETIMEDOUT), ETIMEDOUT);
    }
}

std::size_t NetworkLink::send(const unsigned char* data, std::size_t len) {
    // The longest frame, every byte escaped, behind a purge.
    unsigned char out[2 * BaseRS485::kBufferSize + 16];
    std::size_t n = 0;
    if (!telnet) {
        sendAll(data, len);
        return len;
    }
    if (purgePending) {
        const unsigned char receiveBuffer = 1;  // the server's buffer of what its line received
        n += TelnetCodec::subnegotiation(TelnetCodec::PURGE_DATA, &receiveBuffer, 1, out);
        purgePending = false;
        // Its answer times the round trip through everything between here and the server.
        codec.forget(TelnetCodec::PURGE_DATA);
        purgeSentAt = ExchangeEngine::now();
    }
    len = std::min(len, BaseRS485::kBufferSize);
    n += TelnetCodec::escape(data, len, out + n);
    sendAll(out, n);
    return len;
}

void NetworkLink::record(const unsigned char* data, std::size_t len) {
    std::size_t n = std::min(len, sizeof head - headFill);
    std::memcpy(head + headFill, data, n);
    headFill += n;
}

// The end of the connection: a server that turned this client away said so first.
void NetworkLink::ended(int error) {
    closedByPeer = true;
    if (headFill >= kRefusal.size() && std::memcmp(head, kRefusal.data(), kRefusal.size()) == 0)
        fail(std::string(kRefusal) + " (the server serves one client at a time)", EBUSY);
    if (error == 0) fail("Unexpected end of file (the server closed the connection)", 0);
    fail(error_text(error), error);
}

std::size_t NetworkLink::receive(unsigned char* into, std::size_t room) {
    if (closedByPeer) fail(error_text(EPIPE), EPIPE);
    ssize_t k;
    do {
        k = ::recv(fd, into, room, MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        ended(errno);
    }
    if (k == 0) ended(0);
    std::size_t n = static_cast<std::size_t>(k);
    if (telnet) {
        n = codec.take(into, n);
        if (codec.replyLength() > 0) {
            // A few bytes into an empty socket buffer. When they cannot go, the connection has
            // ended, and the reads that follow say how (a server that turns this client away
            // negotiates first and then closes).
            ::send(fd, codec.replies(), codec.replyLength(), MSG_NOSIGNAL | MSG_DONTWAIT);
            codec.repliesSent();
        }
        if (purgeSentAt != 0 && (codec.answered() & 1U << TelnetCodec::PURGE_DATA)) {
            answerTime.add(static_cast<long>(ExchangeEngine::now() - purgeSentAt));
            purgeSentAt = 0;
        }
    }
    record(into, n);
    return n;
}

void NetworkLink::discardInput() {
    unsigned char scratch[512];
    // What has arrived is all there is to drop: a byte still on its way belongs to no request of
    // this exchange either, and the purge and the window's rule deal with it.
    for (;;) {
        ssize_t k = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_PEEK);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Data, the end or an error: receive() takes it, and raises for the last two.
        receive(scratch, sizeof scratch);
    }
    if (telnet) purgePending = true;
}

// RFC 6298's smoothing: gains 1/8 and 1/4; the first sample sets the variation to half of it.
void NetworkLink::Estimate::add(long sample) {
    if (!any) {
        smoothed = sample;
        variation = sample / 2;
        any = true;
        return;
    }
    variation += (std::labs(smoothed - sample) - variation) / 4;
    smoothed += (sample - smoothed) / 8;
}

long NetworkLink::roundTripMicroseconds() const {
    struct tcp_info info;
    socklen_t size = sizeof info;
    long estimate = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
        estimate = static_cast<long>(info.tcpi_rtt) + 4 * static_cast<long>(info.tcpi_rttvar);
    return std::min(std::max(estimate, answerTime.value()), kLongestRoundTripMicroseconds);
}

// ---------------------------------------------------------------------------------------------
// Network transport

namespace {

long checked_rate(int baudrate) {
    long bits = line_bits_per_second(baudrate);
    if (bits == 0) throw BaseRS485::ErrFatal("Unsupported exchange rate");
    return bits;
}

// How long a wait for frames goes on before it looks at the owner's cancel flag again.
constexpr long kWaitSliceMicroseconds = 50000;

}  // namespace

// The interrupt handler is in place before the link connects: the connect's waits use it.
RS485NetImpl::RS485NetImpl(const BusAddress& address, int baudrate, InterruptHandler onInterrupt)
    : bitsPerSecond((setInterruptHandler(std::move(onInterrupt)), checked_rate(baudrate))),
      openedBy(current_process()),
      link(address, static_cast<std::uint32_t>(bitsPerSecond), [this] { interrupted(); }) {}

int RS485NetImpl::transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t rxLen) {
    return carry(*this, tx, txLen, rx, rxLen);
}

std::string RS485NetImpl::protocol() {
    return link.address().protocol == BusAddress::Protocol::Rfc2217 ? "SLIP/RFC2217" : "SLIP/TCP";
}

// In a forked child this closes only the child's descriptor: the parent's connection goes on.
bool RS485NetImpl::close() {
    link.close();
    return true;
}

void RS485NetImpl::checkUsable() const {
    if (link.descriptor() < 0) throw ErrFatal(kClosedText);
    if (current_process() != openedBy) throw ErrFatal(kForkedText);
}

// A frame that passive reception had partly taken in is cut off too.
void RS485NetImpl::discardInput() {
    link.discardInput();
    rdFill = 0;
}

// The late answer also has the round trip to make.
void RS485NetImpl::expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) {
    late.expect(request, length, ExchangeEngine::now(), microseconds + link.roundTripMicroseconds());
}

ssize_t RS485NetImpl::write(const unsigned char* bytes, std::size_t length) {
    return static_cast<ssize_t>(link.send(bytes, length));
}

long RS485NetImpl::wireMicroseconds(std::size_t bytes) const { return wire_microseconds(bytes, bitsPerSecond); }

// The request reaches the far line about half a round trip after the send and takes its time on
// it; the answer takes the other half back.
long RS485NetImpl::answerDelay(std::size_t frameBytes) const {
    return wireMicroseconds(frameBytes) + link.roundTripMicroseconds();
}

int RS485NetImpl::waitInput(long timeoutUs) {
    struct pollfd ready = {link.descriptor(), POLLIN, 0};
    struct timespec left = to_timespec(timeoutUs);
    return ::ppoll(&ready, 1, &left, nullptr);
}

ssize_t RS485NetImpl::read(unsigned char* into, std::size_t room) {
    std::size_t n = link.receive(into, room);
    if (n == 0) {  // telnet commands only
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int RS485NetImpl::readData(unsigned int& address, unsigned int& count, unsigned short* data,
                           std::size_t capacity) {
    if (link.descriptor() < 0 || current_process() != openedBy) return 0;
    // Take in what has arrived without waiting; stop once more than a short frame's worth is held.
    while (rdFill < kBufferSize) {
        std::size_t k = link.receive(rdBuf + rdFill, kBufferSize - rdFill);
        if (k == 0 && !link.waitInput(0)) break;
        rdFill += k;
        if (rdFill > 32) break;
    }
    return nextFrame(address, count, data, capacity);
}

int RS485NetImpl::waitData(unsigned int& address, unsigned int& count, unsigned short* data,
                           std::size_t capacity, long timeoutUs) {
    checkUsable();
    const long long deadline = ExchangeEngine::now() + timeoutUs;
    for (;;) {
        int n = takeArrived(address, count, data, capacity);
        if (n > 0) return n;
        long long left = deadline - ExchangeEngine::now();
        if (left <= 0) return 0;
        // In slices, so that a close from another thread can end a long wait.
        if (waitInput(static_cast<long>(std::min<long long>(left, kWaitSliceMicroseconds))) < 0) {
            if (errno != EINTR) throw ErrFatal(error_text(errno), errno);
            interrupted();
        }
        checkCancelled();
    }
}
