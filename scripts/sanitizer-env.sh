# How the sanitizer build's suites run, for the test command and the stress runner alike; sourced,
# after g++ is installed. A finding stops the test that made it. The C++ suites run as they are; the
# script-level, tool and gateway suites run the sanitized module under pypy3, which is not
# sanitized itself, so the sanitizer runtime is preloaded together with the C++ library whose
# exception handling it must see from the start. Leak detection is off there because pypy3 leaves
# allocations of its own behind at exit.
# shellcheck shell=bash
sanitized_options=(-DPYVARN_SANITIZE=ON -DPYVARN_BUILD_BENCH=OFF)
sanitized_script_suites='^(script|tools|gateway)\.'
sanitized_cpp_env=(UBSAN_OPTIONS=print_stacktrace=1)
sanitized_script_env=(
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
)
