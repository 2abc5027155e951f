// cpucaps - OpenSSL's processor probe, made on first use (see cpucaps.h).

#include "cpucaps.h"

#if CPUCAPS_WRAP
extern "C" {
void __real_OPENSSL_cpuid_setup(void);
void __wrap_OPENSSL_cpuid_setup(void);
}

namespace {
bool startup_passed = false;
}  // namespace

// The first call is the one OpenSSL's start-up routine makes before main:
// let it pass. Any later one comes from OpenSSL's initialisation, or from
// cpucaps_ready, and probes.
extern "C" void __wrap_OPENSSL_cpuid_setup(void) {
  if (!startup_passed) {
    startup_passed = true;
    return;
  }
  __real_OPENSSL_cpuid_setup();
}

void cpucaps_ready() {
  startup_passed = true;
  __real_OPENSSL_cpuid_setup();
}
#else
// A shared libcrypto has probed when it was loaded.
void cpucaps_ready() {}
#endif
