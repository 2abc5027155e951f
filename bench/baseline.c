/*
 * baseline - the least a form handler can do, for the benchmark to measure
 * postvane.cgi against.
 *
 * Reads CONTENT_LENGTH bytes of request body from standard input, appends
 * one line to the file named by BASELINE_REC (default "baseline.rec"),
 * writes the content-type header and a short page. Built with
 * -DBASELINE_SMTP it also submits one message to the SMTP server named by
 * BASELINE_SMTP ("address:port") with the minimal dialogue: greeting,
 * HELO, MAIL FROM, RCPT TO, DATA, the message, ".", QUIT, one reply read
 * per step. The message and its end-of-data line go out in one write unless
 * BASELINE_SPLIT is set, in which case each line is its own write (the
 * pattern that meets Nagle's algorithm and the server's delayed
 * acknowledgement).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char body[1 << 20];

#ifdef BASELINE_SMTP
static int reply(int fd) {
  char bf[1024];
  size_t n = 0;
  for (;;) {
    ssize_t got = read(fd, bf + n, sizeof bf - 1 - n);
    if (got <= 0) return 0;
    n += (size_t)got;
    bf[n] = 0;
    char* nl = strchr(bf, '\n');
    if (nl) return bf[0] == '2' || bf[0] == '3';
    if (n == sizeof bf - 1) return 0;
  }
}

static int say(int fd, const char* s) { return write(fd, s, strlen(s)) == (ssize_t)strlen(s); }

static int mail(const char* where, const char* text) {
  char host[256];
  snprintf(host, sizeof host, "%s", where);
  char* colon = strchr(host, ':');
  int port = 25;
  if (colon) {
    *colon = 0;
    port = atoi(colon + 1);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = inet_addr(host);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return 0;
  if (!reply(fd)) return 0;
  const char* steps[] = {"HELO localhost\r\n", "MAIL FROM:<bounce@example.org>\r\n", "RCPT TO:<owner@example.org>\r\n",
                         "DATA\r\n"};
  for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (!say(fd, steps[i]) || !reply(fd)) return 0;
  char all[4096];
  snprintf(all, sizeof all, "%s.\r\n", text);
  if (getenv("BASELINE_SPLIT")) {
    const char* p = all;
    while (*p) {
      const char* e = strchr(p, '\n');
      size_t len = e ? (size_t)(e - p + 1) : strlen(p);
      if (write(fd, p, len) != (ssize_t)len) return 0;
      p += len;
    }
  } else if (!say(fd, all)) {
    return 0;
  }
  if (!reply(fd)) return 0;
  if (!say(fd, "QUIT\r\n")) return 0;
  reply(fd);
  close(fd);
  return 1;
}
#endif

int main(void) {
  const char* cl = getenv("CONTENT_LENGTH");
  long want = cl ? atol(cl) : 0;
  if (want < 0) want = 0;
  if (want > (long)sizeof body - 1) want = (long)sizeof body - 1;
  long have = 0;
  while (have < want) {
    ssize_t got = read(0, body + have, (size_t)(want - have));
    if (got <= 0) break;
    have += got;
  }
  body[have] = 0;

  const char* rec = getenv("BASELINE_REC");
  int fd = open(rec ? rec : "baseline.rec", O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    char line[256];
    int n = snprintf(line, sizeof line, "submission of %ld bytes\n", have);
    if (write(fd, line, (size_t)n) != n) return 2;
    close(fd);
  }
  int ok = 1;
#ifdef BASELINE_SMTP
  const char* smtp = getenv("BASELINE_SMTP");
  char text[2048];
  snprintf(text, sizeof text,
           "From: \"Visitor\" <visitor@example.org>\r\nSubject: Form\r\nTo: owner@example.org\r\n\r\n"
           "email: visitor@example.org\r\nname: Visitor\r\nmessage: %.1000s\r\n",
           body);
  ok = smtp ? mail(smtp, text) : 0;
#endif
  printf("Content-type: text/html\n\n<html><body>%s</body></html>\n", ok ? "Thank you" : "Failed");
  return 0;
}
