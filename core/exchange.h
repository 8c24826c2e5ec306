// The exchange core of pyvarn, its public header: what a caller of the core may use, from the layer
// headers below (each includes only those under it).
//
//   codec.h, clock.h            frame bytes (CRC-8, SLIP), line rate and wire time; the clocks
//   process.h                   this process, for refusing a transport in a forked child
//   signals.h                   the signal catalogue and the errors
//   operations.h                the nine operations as request builders and one answer reader
//   module_policy.h             retries and offline modules; alarm_timer.h: RSTimer
//   transport.h                 BaseRS485: buffers, counters, settings, the operations
//   exchange_engine.h           trace, Carrier, answer collection, late answers, ExchangeEngine
//   serial_line.h, network.h    the terminal carrier (RS485TTYImpl), the network carrier
//   opening.h                   RS485ImplFactory: a path or a URL to an open transport
//   reconnect.h                 a device kept reachable across an unplug or a server restart
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_timer.h"
#include "clock.h"
#include "codec.h"
#include "exchange_engine.h"
#include "module_policy.h"
#include "network.h"
#include "opening.h"
#include "process.h"
#include "operations.h"
#include "reconnect.h"
#include "serial_line.h"
#include "signals.h"
#include "transport.h"

#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>
