// Form decoding and field lookup. The input is split at its first 0x01 byte
// into a query string and a request body; the body reaches the decoder
// through standard input with an announced length that may be longer than
// what arrives, as a hostile client can make it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cgilib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t cut = in.find('\x01');
  std::string query = cut == std::string::npos ? "" : in.substr(0, cut);
  std::string body = cut == std::string::npos ? in : in.substr(cut + 1);
  // Environment texts end at a 0 byte, as they would from a web server.
  query = query.substr(0, query.find('\0'));

  int fd = memfd_create("body", 0);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) abort();
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
  setenv("QUERY_STRING", query.c_str(), 1);
  // Announce the true length, or far more than arrives.
  std::string len = std::to_string(body.size() + ((size & 1) ? 99999999999999ULL : 0));
  setenv("CONTENT_LENGTH", len.c_str(), 1);
  cgi_decode();

  // Every name occurs at most once in each list, and cgi_get finds it.
  for (const Pair *list : {cgi_form_list(), cgi_query_list()}) {
    std::set<std::string> names;
    for (const Pair *p = list; p; p = p->next) {
      if (!names.insert(p->var).second) abort();
      if (cgi_get(p->var) == nullptr) abort();
    }
  }
  (void)cgi_get("email");
  (void)cgi_get("");
  return 0;
}
