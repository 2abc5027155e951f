// The settings reader over arbitrary file contents, and the configuration
// read from what it stored: every value is taken or refused with a problem
// of one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "sini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen("fuzz.ini", "wb");
  if (!f || fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  static bool once = false;
  if (!once) {
    once = true;
    sini_init(ini_identifiers);
  }
  char reason[1000];
  memset(reason, 'x', sizeof reason);
  reason[0] = 0;
  // Setting values live until the process ends (a caller may hold one), so
  // every load after the first keeps texts that nothing frees: fuzz/run.sh
  // runs this target without leak detection.
  int ok = sini_load("fuzz.ini", reason);
  if (!ok && memchr(reason, 0, sizeof reason) == nullptr) abort();
  for (int i = 0; ini_identifiers[i]; i++) {
    const char *v = sini_get(i);
    if (v == nullptr || strlen(v) > 999) abort();
  }
  Config c;
  std::vector<std::string> problems;
  config_from(
      "fuzz", [](int i) { return std::string_view(sini_get(i)); }, &c, &problems);
  for (const std::string &p : problems) {
    if (p.empty() || p.find_first_of("\r\n") != std::string::npos) abort();
  }
  return 0;
}
