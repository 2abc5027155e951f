// cpucaps - OpenSSL's probe of the processor's features, made when the
// program first uses OpenSSL instead of at every start.
//
// SUMMARY
//   The OpenSSL library, linked statically, probes the processor (cpuid,
//   the OPENSSL_ia32cap environment variable) from a start-up routine of
//   its own, before main: in a CGI program that starts once per request it
//   faults in pages of its code and data even when the run uses no TLS and
//   no challenge. The program is linked with that routine wrapped
//   (-Wl,--wrap=OPENSSL_cpuid_setup, added to every program linking this
//   module): the wrapper lets the start-up call pass without the probe and
//   forwards every later call, the ones OpenSSL's own initialisation makes,
//   to the real probe. cpucaps_ready() makes the probe too, for callers
//   that want it done before their first OpenSSL call.
//
//   Built with OpenSSL's shared library (the build with the database,
//   whose libpq brings it) there is nothing to wrap: the shared library
//   probes when it is loaded, and cpucaps_ready does nothing.
//
// STATE OWNED
//   Whether the start-up call has passed. The probe's results are
//   OpenSSL's own (it probes once, whoever calls).
//
// LIMITS
//   Until the probe runs, OpenSSL would pick its plain code paths (no
//   AES-NI, SHA extensions, ...): correct but slower. Every module that
//   calls OpenSSL calls cpucaps_ready() first, so it never runs unprobed.
#pragma once

/// cpucaps_ready - make OpenSSL's processor probe now if not yet made.
/// Cheap after the first call (OpenSSL remembers it probed).
void cpucaps_ready();
