#pragma once
// Text made without allocating, for a forked child of a process that may have other threads:
// there, until it execs, only async-signal-safe calls may be made, and malloc is none.

namespace zodazador::platform::signal_safe {

// Writes the digits of `n` at `out`; a pointer past the last one.
inline char* put_number(char* out, unsigned long long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count != 0) *out++ = digits[--count];
  return out;
}

}  // namespace zodazador::platform::signal_safe
