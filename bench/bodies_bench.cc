// bodies_bench - the body decoder alone, for bench/bodies.sh: cgi_decode
// reads the body a CGI run would get (CONTENT_TYPE, CONTENT_LENGTH,
// standard input) with a file sink that writes each file, in the pieces it
// is handed, to a new file in the directory given as the first argument,
// as an upload would be stored. Prints "fields F files N bytes B" (the
// decoded fields, the files and their bytes) and exits 0, or prints the
// refusal and exits 1. The allocator is set up as postvane.cgi sets it up,
// so that its peak memory is the program's.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cgilib.h"

namespace {

struct Store {
  std::string dir;
  int fd = -1;
  int files = 0;
  long long bytes = 0;
};

int begin(void *ctx, const char *, const char *, const char *, int *status, char *reason) {
  auto &s = *static_cast<Store *>(ctx);
  const std::string path = s.dir + "/file" + std::to_string(++s.files);
  s.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (s.fd >= 0) return 1;
  *status = 500;
  std::snprintf(reason, 1000, "%s: %s", path.c_str(), std::strerror(errno));
  return 0;
}

int data(void *ctx, const char *bytes, size_t n, int *status, char *reason) {
  auto &s = *static_cast<Store *>(ctx);
  while (n > 0) {
    const ssize_t w = write(s.fd, bytes, n);
    if (w <= 0) {
      *status = 500;
      std::snprintf(reason, 1000, "write: %s", std::strerror(errno));
      return 0;
    }
    bytes += w;
    n -= static_cast<size_t>(w);
    s.bytes += w;
  }
  return 1;
}

int end(void *ctx, int *, char *) {
  auto &s = *static_cast<Store *>(ctx);
  close(s.fd);
  s.fd = -1;
  return 1;
}

void drop(void *ctx) {
  auto &s = *static_cast<Store *>(ctx);
  if (s.fd >= 0) close(s.fd);
  for (int i = 1; i <= s.files; i++) unlink((s.dir + "/file" + std::to_string(i)).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Store store;
  store.dir = argc > 1 ? argv[1] : ".";
  const CgiFileSink sink{&store, begin, data, end, drop};
  cgi_set_file_sink(&sink);
  cgi_decode();
  char reason[1000];
  if (const int status = cgi_body_error(reason)) {
    std::printf("refused %d %s\n", status, reason);
    return 1;
  }
  int fields = 0;
  for (const Pair *p = cgi_form_list(); p != nullptr; p = p->next) fields++;
  std::printf("fields %d files %d bytes %lld\n", fields, store.files, store.bytes);
  return 0;
}
