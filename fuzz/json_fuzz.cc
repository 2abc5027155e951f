// The JSON reader and writer. The input is read as a body's object: when
// it is taken, its members written back with json_string read back the
// same; whatever it is, json_string of the raw input is valid UTF-8 and
// reads back as one string. Then the input goes through cgi_decode as an
// application/json body: a refused body leaves no field and a one-line
// reason, a taken one each name once, found by cgi_get.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgilib.h"
#include "json.h"
#include "mime.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

int collect(void *ctx, std::string_view name, std::string_view value) {
  static_cast<Members *>(ctx)->emplace_back(name, value);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  Members members;
  char reason[1000] = "";
  int status = -1;
  const int ok = json_flat_object(in, ", ", collect, &members, &status, reason);
  if (ok == 1) {
    if (status != 0 || !mime_utf8_valid(in)) abort();
    std::string again = "{";
    for (const auto &[name, value] : members) {
      if (again.size() > 1) again += ',';
      if (!mime_utf8_valid(name) || !mime_utf8_valid(value)) abort();
      json_string(name, &again);
      again += ':';
      json_string(value, &again);
    }
    again += '}';
    Members back;
    if (json_flat_object(again, ", ", collect, &back, &status, reason) != 1 || back != members) abort();
  } else if ((status != 400 && status != 422) || std::strchr(reason, '\n') != nullptr) {
    abort();
  }

  std::string one;
  json_string(in, &one);
  if (!mime_utf8_valid(one)) abort();
  Members single;
  if (json_flat_object("{\"k\":" + one + "}", ", ", collect, &single, &status, reason) != 1 || single.size() != 1) {
    abort();
  }

  int fd = memfd_create("body", 0);
  if (fd < 0 || write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) abort();
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
  setenv("CONTENT_TYPE", "application/json", 1);
  setenv("CONTENT_LENGTH", std::to_string(in.size()).c_str(), 1);
  unsetenv("QUERY_STRING");
  cgi_decode();
  const int error = cgi_body_error(reason);
  if (size > 0 && (error == 0) != (ok == 1)) abort();
  if (error != 0) {
    if (cgi_form_list() != nullptr) abort();
  } else {
    std::set<std::string> names;
    for (const Pair *p = cgi_form_list(); p; p = p->next) {
      if (!names.insert(p->var).second) abort();
      if (*p->val != '\0' && std::strcmp(cgi_get(p->var), p->val) != 0) abort();
    }
  }
  return 0;
}
