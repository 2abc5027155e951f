// The multipart/form-data reader, two ways. The input's first line (up to
// 70 bytes) is the boundary when it is a valid one ("XyZ" otherwise) and
// its first byte also picks the size of the pieces; the rest is the body.
//  1. multipart.h fed the body whole and in pieces: the same parts, result
//     and reason, the handler's calls in order (begin, data, end).
//  2. The body through cgi_decode (standard input, CONTENT_TYPE), with a
//     file sink that checks its own calls: begin before data and end,
//     abort only after a begin and only for a refused post, a refused post
//     leaves no field, every field found by cgi_get, each name once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cgilib.h"
#include "multipart.h"

namespace {

struct Events {
  std::string log;
  bool open = false;
};

int on_begin(void *ctx, const MultipartPart *p) {
  auto &e = *static_cast<Events *>(ctx);
  if (e.open || p->name == nullptr) abort();
  e.open = true;
  e.log += "B" + std::to_string(p->number) + p->name + "|" + (p->filename ? p->filename : "*") + "|" + p->type + "|" +
           p->charset + "|" + p->encoding + "=";
  return 1;
}

int on_data(void *ctx, const char *b, size_t n) {
  auto &e = *static_cast<Events *>(ctx);
  if (!e.open || n == 0 || n > 65536) abort();
  e.log.append(b, n);
  return 1;
}

int on_end(void *ctx) {
  auto &e = *static_cast<Events *>(ctx);
  if (!e.open) abort();
  e.open = false;
  e.log += "E";
  return 1;
}

std::string read(const std::string &boundary, const std::string &body, size_t piece, int *result) {
  Events e;
  const MultipartHandler h{&e, on_begin, on_data, on_end};
  char reason[1000] = "";
  Multipart *m = multipart_new(boundary, &h, reason);
  if (m == nullptr) abort();
  int r = 1;
  for (size_t at = 0; at < body.size() && r == 1; at += piece) {
    r = multipart_feed(m, body.data() + at, std::min(piece, body.size() - at), reason);
  }
  if (r == 1) r = multipart_finish(m, reason);
  multipart_free(m);
  if (r != 0 && r != 1) abort();
  if (r == 1 && e.open) abort();
  *result = r;
  return e.log + "#" + std::to_string(r) + (r == 0 ? reason : "");
}

struct SinkState {
  int begun = 0;
  bool in_file = false;
  bool aborted = false;
};
SinkState sink_state;

int sink_begin(void *, const char *, const char *, const char *, int *status, char *reason) {
  if (sink_state.in_file) abort();
  sink_state.in_file = true;
  // Refuse the third file, as a sink with a limit would.
  if (++sink_state.begun == 3) {
    *status = 413;
    std::strcpy(reason, "Too many files");
    return 0;
  }
  return 1;
}
int sink_data(void *, const char *, size_t n, int *, char *) {
  if (!sink_state.in_file || n == 0) abort();
  return 1;
}
int sink_end(void *, int *, char *) {
  if (!sink_state.in_file) abort();
  sink_state.in_file = false;
  return 1;
}
void sink_abort(void *) {
  if (sink_state.begun == 0 || sink_state.aborted) abort();
  sink_state.aborted = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  const size_t nl = in.find('\n');
  std::string boundary = nl == std::string::npos ? "" : in.substr(0, nl);
  std::string body = in;
  if (multipart_boundary_ok(boundary)) {
    body = in.substr(nl + 1);
  } else {
    boundary = "XyZ";
  }
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 97;

  int whole_result = 0, cut_result = 0;
  const std::string whole = read(boundary, body, body.size() + 1, &whole_result);
  if (read(boundary, body, piece, &cut_result) != whole) abort();

  int fd = memfd_create("body", 0);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) abort();
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
  const std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
  setenv("CONTENT_TYPE", type.c_str(), 1);
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  unsetenv("QUERY_STRING");
  sink_state = SinkState{};
  const CgiFileSink sink{nullptr, sink_begin, sink_data, sink_end, sink_abort};
  cgi_set_file_sink((size & 2) ? &sink : nullptr);
  cgi_decode();
  cgi_set_file_sink(nullptr);
  char reason[1000];
  const int status = cgi_body_error(reason);
  if (status == 0) {
    // Without a body (no byte announced) nothing is read.
    if ((whole_result != 1 && !body.empty()) || sink_state.aborted || sink_state.in_file) abort();
    std::set<std::string> names;
    for (const Pair *p = cgi_form_list(); p; p = p->next) {
      if (!names.insert(p->var).second) abort();
      if (*p->val != '\0' && std::strcmp(cgi_get(p->var), p->val) != 0) abort();
    }
  } else {
    if (cgi_form_list() != nullptr || std::strlen(reason) == 0) abort();
    if (sink_state.begun > 0 && !sink_state.aborted) abort();
    if (std::strchr(reason, '\n') != nullptr || std::strchr(reason, '\r') != nullptr) abort();
  }
  return 0;
}
