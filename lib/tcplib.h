// tcplib - TCP channels: one IPv4 connection wrapped in a record (Chan)
// with line framing on input, timed and buffered output, and an optional
// traffic log.
//
// SUMMARY
//   A channel is created with tcp_new (no socket), connected with tcp_open,
//   read with tcp_readline and written with tcp_printf / tcp_write, closed
//   with tcp_close_nice (it may then be connected again) and released with
//   tcp_free.  Failures never throw: an operation returns 0 (or a negative
//   value) and leaves an error code in the channel's xerrno (0 none, -1 the
//   connection is closed, otherwise the system's errno), which tcp_error
//   turns into text; a short detail text goes into erradd.
//
// STATE OWNED
//   Process-wide, private to tcplib.cc:
//   - the report hooks: the error hook given to tcp_init (error-level
//     reports) and the debug hook (fake_dmsg, which drops everything);
//     information-level reports go to the message log's imsg (emsg.h);
//   - the input-buffer pool: buffers are reused by exact size and never
//     given back to the system;
//   - the open-socket table for handles 0..1023, with what is known of each
//     handle's blocking mode;
//   - the host-name cache of tcp_hostname;
//   - the traffic file tcp.log (opened on first use, never closed).
//   The lock hooks are empty: the program has one thread.
//
// WAITING
//   Every wait (readable, writable, liveness probe) is bounded by its
//   time-out, whatever handle number the channel holds; a wait is resumed
//   with the time that is left when a signal interrupts it, and a negative
//   time-out counts as 0.  Between operations a connected socket is in
//   blocking mode; the reads of tcp_read_timed_raw and the writes of
//   tcp_write_timed never wait in the system call.  A channel with a read
//   source or write destination of its owner's (in_fn / out_fn: TLS) is
//   the exception: the hook owns the socket and its mode and makes its own
//   bounded waits, and the library leaves the mode alone.  The library remembers
//   which sockets it made, so a socket it made must be closed through it
//   (tcp_close_nice, tcp_free), never behind its back.
//
// DEADLINE
//   tcp_set_deadline gives a channel one point in time by which everything
//   it does must be over: the connect, every wait for reading or writing,
//   each blocking system write and the linger of the close each take at
//   most the time that is left (and their own time-out when that is
//   shorter); once it has passed, a read or write gives up at once with
//   xerrno ETIMEDOUT and erradd "deadline", and the close does not linger.
//   A name lookup before the connect is not bounded (give an address to
//   bound the whole).  Without a deadline every wait has only its own
//   time-out.
//
// LIMITS
//   - tcp_printf formats into a 4000-byte area: at most 3999 characters
//     are sent per call, longer text is cut without report.
//   - An input line longer than the caller's limit is cut to len-1
//     characters; a line that does not fit the input buffer (2000 bytes,
//     grown only up to the caller's limit + 100) is reported and dropped.
//   - A 0 byte in a received line ends the text handed out (the rest of
//     that line, up to its line feed, is dropped).
//   - Socket handles are 16 bits: a handle above 32767 is refused.
//   - Default time-outs: reading 540000 ms, writing 600000 ms.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "safelib.h"

/// TLS state of a channel.  Not used: a channel whose ssl pointer is set
/// refuses every write (tcp_write_ssl).  TLS (tls.h) runs through the
/// in_fn / out_fn hooks instead, so the framing and buffering here apply
/// to the plain text inside it.
struct Myssl {
  char msg[kTextSize];  ///< last TLS message
  int wouldblock;
  void *bio;  ///< opaque handles of a TLS library
  void *ssl;
};

/// Destination that replaces the socket for writes: called with out_p1,
/// the data and its length; returns the count it took (0 or less: failure).
using Tcp_out_fn = int (*)(void *p1, const char *data, int len);

/// Source that replaces the socket for reads: called with in_p1, the area,
/// its size and the longest wait in ms; returns the count read (> 0), 0 at
/// the end of the stream, -2 when nothing came within the wait, another
/// negative value on an error (errno set).
using Tcp_in_fn = int (*)(void *p1, char *data, int len, int msecs);

/// One TCP connection.  Created zeroed by tcp_new_do with the values noted.
struct Chan {
  int16_t sk;                  ///< socket handle, -1 none (-1)
  int never_close;             ///< cleared on every open; not read here
  int id;                      ///< 88 at creation; not read here
  int block;                   ///< last mode asked of tcp_setblock: 1 blocking (1)
  int noblock;                 ///< connect without blocking (tcp_open_raw)
  char savedc;                 ///< held-back character (not used by this library)
  int issaved;                 ///< 1 while savedc holds a character
  char *inbf;                  ///< input buffer, from the pool (2000 bytes)
  int maxinbf;                 ///< size of inbf (2000)
  int inupto;                  ///< offset of the first byte not yet handed out
  int inlen;                   ///< valid bytes in inbf; inbf[inlen] is 0
  int canclose;                ///< release mark (not used by this library)
  int close_now;               ///< owner asks to give up: waits stop early
  int xerrno;                  ///< last error code: 0 none, -1 closed, else errno
  int lclport;                 ///< local port to bind before connecting, 0 any
  int write_timeout;           ///< ms; 0 or less means 600000
  int read_timeout;            ///< ms; 0 means 540000, below 0 times out at once
  int lcl_saved;               ///< accept bookkeeping (not used here)
  int rmt_saved;               ///< accept bookkeeping (not used here)
  Myssl *ssl;                  ///< TLS state; NULL plain text
  int start_ssl_soon;          ///< reserved
  char *buffer;                ///< output buffer (malloc'ed), NULL none
  int buffer_len;              ///< bytes held in buffer
  int buffer_len_malloced;     ///< allocated size of buffer
  int isbuffer;                ///< collect writes in buffer instead of sending
  char myname[100];            ///< local address text; cleared by open
  char theirname[100];         ///< peer address text; cleared by open
  char erradd[200];            ///< detail of the last read/write/connect failure
  int done_open;               ///< last writability wait: 1 ready, 0 timed out
  char blackreason[200];       ///< reserved
  int blackhole;               ///< reserved
  int fixnulls;                ///< store received 0 bytes as 'N'
  int total_sent;              ///< bytes sent over the channel's life
  int total_read;              ///< bytes received over the channel's life
  int log_read;                ///< received data goes to the traffic log
  int log_write;               ///< sent data goes to the traffic log
  Tcp_out_fn out_fn;           ///< replaces the socket as write destination
  void *out_p1;                ///< first argument of out_fn
  Chan *next;                  ///< list link (not used by this library)
  int mean;                    ///< a write that cannot proceed gives up at once
  int in_close;                ///< 1 once a close started; cleared by open
  long long deadline;          ///< monotonic ms at which every wait ends, 0 none
                               ///< (tcp_set_deadline)
  struct sockaddr_in udp_sin;  ///< datagram peer (not used here)
  char is_atrn;                ///< reserved
  char notfree;                ///< integrity mark: non-zero = not a live channel
  char fill[3];
  Tcp_in_fn in_fn;  ///< replaces the socket as read source (tls.h), NULL none
  void *in_p1;      ///< first argument of in_fn
};

/// printf-like report function (format and values; result ignored).  The
/// attribute is in the GNU form: g++ checks calls through the type with it.
typedef int (*Tcp_report_fn)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------
// Start-up, channel records, buffer pool, small routines
// ---------------------------------------------------------------------

/// tcp_init - store vemsg as the error hook, set the debug hook to
/// fake_dmsg when none is set, and block SIGPIPE (with SIGXFSZ:
/// lib_block_write_signals) so that a write to a closed peer fails with
/// EPIPE.  Call once before anything else.  Until it is called,
/// error-level reports are dropped.
void tcp_init(Tcp_report_fn vemsg);

/// fake_dmsg - the debug hook: ignores its arguments, returns 0.
[[gnu::format(printf, 1, 2)]] int fake_dmsg(const char *fmt, ...);

/// tcp_new_do - create a channel (no socket, 2000-byte pooled input
/// buffer) and store it in *c.  file/line name the caller for diagnostics.
/// When *c is not NULL reports "tcp_new, not passed null pointer\n" through
/// the error hook and creates the channel anyway (the old one is left).
void tcp_new_do(Chan **c, const char *file, int line);
#define tcp_new(c) tcp_new_do((c), __FILE__, __LINE__)

/// tcp_free - close the channel if it has a socket (which flushes its
/// output buffer), give the input buffer back to the pool, free the
/// record and set *cc to NULL.  Returns 1, or 0 when *cc was NULL.
int tcp_free(Chan **cc);

/// tcp_bf_get - a pool buffer of exactly len bytes: a free one of that
/// size (old contents kept) or a new zero-filled one.
char *tcp_bf_get(int len);
/// tcp_bf_free - mark a pool buffer free; NULL is ignored.  Returns 1.
/// A pointer that is not a pool buffer is a programming error: reported
/// ("tcp_bf_free failed\n") and the process aborts.
int tcp_bf_free(char *bf);
/// tcp_bf_total - total bytes ever allocated for pool buffers. Test-only:
/// the pool's tests count with it.
int tcp_bf_total();
/// tcp_grow_inbf - replace inbf by a pool buffer of len bytes (len at
/// least maxinbf), carrying the contents over.  Returns 1.
int tcp_grow_inbf(Chan *c, int len);
/// tcp_save_sk - record socket sk as open (isopen 1) or closed (0) in the
/// open-socket table.  Returns 1, or 0 when sk is outside 0..1023.
int tcp_save_sk(int16_t sk, int isopen);
/// tcp_sk_isopen - the table's entry for sk (0 outside 0..1023). Test-only:
/// the tests read the open-socket table with it.
int tcp_sk_isopen(int sk);

/// Lock hooks: empty in this single-threaded program.  The first pair
/// brackets pool operations and the traffic file; the second the host-name
/// lookup.
void tcp_mutex_wait();
void tcp_mutex_release();
void tcp_mutex_wait2();
void tcp_mutex_release2();

/// tcp_set_deadline - every wait of the channel ends within msec from now
/// (see Deadline above); msec 0 or less removes the deadline.
void tcp_set_deadline(Chan *c, int msec);
/// tcp_time_left - milliseconds left before the channel's deadline (0 once
/// it has passed), or -1 when it has none.
int tcp_time_left(const Chan *c);

/// tcp_lasterror - copy errno into xerrno; returns it.
int tcp_lasterror(Chan *c);
/// tcp_wouldblock - 1 when xerrno is EAGAIN, EINPROGRESS or ENOTCONN.
int tcp_wouldblock(Chan *c);
/// tcp_set_closed - xerrno = -1 (NULL ignored).
void tcp_set_closed(Chan *c);
/// tcp_isopen - 0 for NULL or sk -1, else 1.
int tcp_isopen(Chan *c);
/// tcp_check_chan - integrity test: when notfree is set, reports
/// "Aborting because channel structure has been freed I think %d %d\n"
/// through the error hook and stops through the fatal stop.  Returns 1.
int tcp_check_chan(Chan *c);
/// tcp_error - the text for the channel's xerrno into bf (at least 101
/// bytes): "Channel structure is NULL", "Err Code Zero", "Connection was
/// closed." or the system's text (at most 100 characters).  Returns bf.
char *tcp_error(Chan *c, char *bf);
/// tcplib_ncpy - ncpy (safelib.h) under the channel library's name: copy at
/// most len characters of src, terminate, and also store 0 at dst[len]
/// (dst holds len+1 bytes).  Returns dst.
char *tcplib_ncpy(char *dst, const char *src, int len);
/// tcp_lib_msleep, tcp_lib_usleep - lib_msleep and lib_usleep (lib.h) under
/// the channel library's names (an interrupted sleep ends early; any int
/// msec is safe).
void tcp_lib_msleep(int msec);
/// tcp_lib_usleep is kept for the specified interface: nothing in the
/// program calls it.
void tcp_lib_usleep(int usec);

// ---------------------------------------------------------------------
// Connecting and closing
// ---------------------------------------------------------------------

/// tcp_open_x - connect the channel to hostname (a dotted address or a
/// name; "name:port" overrides port), binding to bindout (dotted address or
/// NULL) when given.  src/line name the caller, used only in the warning
/// "tcp: tcp_opena called with sk member set to %d %s:%d\n" (error hook)
/// for a channel that already has a socket (that socket is left open).
/// Returns 1 connected (sk set), 0 not (sk -1; xerrno holds the reason, a
/// refused connect also reports "Connect failed ..." at information level
/// and writes "%d osec" into erradd).  There is no connect time-out of its
/// own: with a deadline set (tcp_set_deadline) the connect waits at most the
/// time left and fails with ETIMEDOUT after it.  The write time-out in effect (write_timeout or 600000 ms)
/// bounds each blocking system write of tcp_write, set on the socket
/// before the first write that can block.
int tcp_open_x(Chan *cc, const char *hostname, int port, const char *bindout, const char *src, int line);
#define tcp_open(c, host, port, bindout) tcp_open_x((c), (host), (port), (bindout), __FILE__, __LINE__)
/// tcp_open_raw - the connect itself; returns the new socket or -1 and
/// does not store it in the channel.  reuse asks for SO_REUSEADDR.  With
/// noblock set the connect does not wait (the socket is returned while
/// the connection is still being made).  An empty host returns -1 with
/// nothing else done.  A name is looked up in lower case.
int16_t tcp_open_raw(Chan *c, const char *xname, int dst_port, int reuse, const char *bindout);
/// tcp_isip - 1 when every character of s is a digit or a dot (also "").
int tcp_isip(const char *s);
/// tcplib_strlwr - ASCII A-Z to lower case in place; returns s.
char *tcplib_strlwr(char *s);
/// tcp_dupsocket - socket(af, type, protocol), marked close-on-exec and
/// recorded as open; returns the handle or -1 (also for a handle that does
/// not fit 16 bits, with errno EMFILE).
int16_t tcp_dupsocket(int af, int type, int protocol);
/// tcp_close_on_exec - mark sk close-on-exec; 1, or 0 when sk is -1.
/// Kept for the specified interface: nothing in the program calls it.
int tcp_close_on_exec(Chan *c);
/// tcp_close_on_exec_raw - the same for a handle; -1 ignored (returns 0).
int tcp_close_on_exec_raw(int fd);
/// tcp_setblockraw - t non-zero: blocking, 0: non-blocking (FIONBIO).
/// Returns 1, or 0 for fd -1 or a failing request ("socket_ioctl failed
/// (%s)" at debug level).
int tcp_setblockraw(int fd, int t);
/// tcp_setblock - block = t, then apply it; 1 on success, 0 otherwise
/// (reported at information level unless the channel has no socket).
int tcp_setblock(Chan *c, int t);
/// tcp_set_nodelay - switch TCP_NODELAY on (on non-zero) or off for the
/// connected socket, so small writes go out without waiting for the
/// acknowledgement of earlier ones.  Never switched on by the library
/// itself.  Returns 1, or 0 without a socket or when the option fails
/// (errno in xerrno).
int tcp_set_nodelay(Chan *c, int on);
/// tcp_check_open - tcp_check_open_real(c, 0).
int tcp_check_open(Chan *c);
/// tcp_check_open_real - a probe that does not wait: 1 when the connection
/// looks usable (idle, or readable, which includes a peer that closed:
/// the next read finds the end), 0 without a socket or when only an
/// exceptional condition with a hard error is seen (reported through the
/// error hook; the channel is closed unless noclose).
int tcp_check_open_real(Chan *c, int noclose);
/// tcp_hostname - the local host name into host (at least 191 bytes).
/// Asked of the system once per process; the first call returns it cut at
/// its first blank, later calls the remembered text (at most 100
/// characters).  "127.0.0.1" when the system has none.  Returns host.
char *tcp_hostname(char *host);
/// tcp_close_nice - flush the output buffer, linger 10 s (none when the
/// peer has answered, read straight from the socket, since the last
/// write: used lockstep, a reply after each command, everything written
/// is then acknowledged and there is nothing to wait for), close the
/// socket (sk -1, in_close 1; xerrno unchanged).  No socket or a close
/// already under way: nothing.  Returns 1.
int tcp_close_nice(Chan *c);
/// tcp_setlinger - SO_LINGER on (xon non-zero) with hunds seconds.
void tcp_setlinger(Chan *c, int xon, int hunds);
/// tcp_socket_close - close(sk); returns its result.
int tcp_socket_close(int sk, const char *src, int line);

// ---------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------

/// tcp_readline - the next line into out (len bytes, len >= 1): at most
/// len-1 characters, without its LF or CR LF, stopped at a 0 byte; the
/// rest of a longer line is dropped.  Waits up to read_timeout (counted
/// from the first data this call receives once data arrives).  Returns 1,
/// or 0 on end of stream (channel closed, xerrno -1), a read error
/// (closed, xerrno the error), a time-out (channel open) or no socket.  A
/// last line without LF before the end of stream is never returned.
int tcp_readline(Chan *c, char *out, int len);
/// tcp_readbf - append newly received bytes to the input buffer, waiting
/// up to msec; grows the buffer (doubling) while maxinbf <= max, else a
/// full buffer without a line feed is reported and emptied.  Returns 1
/// when the buffer changed, 0 when nothing could be read.
int tcp_readbf(Chan *c, int msec, int max);
/// tcp_read_timed_raw - read at most len bytes into s, waiting up to
/// msecs (through in_fn when it is set, with the same results).  Returns the count (> 0); 0 when the channel was found
/// closed or unusable (now closed); -2 on time-out (open); another negative value when a read after the wait failed
/// (closed).
int tcp_read_timed_raw(Chan *c, char *s, int len, int msecs);
/// tcp_read - one system read (resumed after a signal).  Returns the
/// count; 0 at end of stream (xerrno -1) or without a socket; negative on
/// error (xerrno recorded).  Does not close.
int tcp_read(Chan *c, char *s, int len);
/// tcp_waitfor - wait up to msec for the socket to be readable.  1 when a
/// read should be tried (also without a socket), 0 on time-out or a
/// failing wait (the latter closes the channel).
int tcp_waitfor(Chan *c, int msec);

// ---------------------------------------------------------------------
// Writing and output buffering
// ---------------------------------------------------------------------

/// tcp_printf - format (at most 3999 characters) and send the whole text
/// within write_timeout (600000 ms when 0).  Returns 1 when all went (or
/// the text was empty), 0 otherwise; after a partial send the channel is
/// closed and "tcp_printf: failed only %d sent %s\n" is reported.  With
/// isbuffer set the text goes to the output buffer.
[[gnu::format(printf, 2, 3)]] int tcp_printf(Chan *c, const char *fmt, ...);
/// tcp_send - what tcp_printf does with text that needs no formatting:
/// the len bytes at s, with the same results and the same report and
/// close after a partial send.
int tcp_send(Chan *c, const char *s, int len);
/// tcp_write - send len bytes on the blocking socket.  Returns len when
/// all went; a count below len when a write failed after some went; 0
/// without a socket; 0 or negative when nothing went (xerrno recorded).
/// A short system write is continued, so only a failure gives less than
/// len: callers compare the result with len.  Each system write waits at
/// most the write time-out set at connect time.  With isbuffer set,
/// appends to the output buffer and returns len (-1 when it cannot grow).
int tcp_write(Chan *c, const char *s, int len);
/// tcp_write_timed - send len bytes, giving up when the peer takes
/// nothing for msecs; on a hard error or a write time-out the channel is
/// closed.  Returns the count sent (0..len).
int tcp_write_timed(Chan *c, const char *s, int len, int msecs);
/// tcp_wait_write_nice - wait up to msec for writability, in one-second
/// slices between which close_now is looked at.  1 writable, else 0.
int tcp_wait_write_nice(Chan *c, int msec);
/// tcp_wait_write - one wait for writability; sets done_open.  1 writable,
/// 0 time-out, failure or a pending socket error (stored in xerrno).
int tcp_wait_write(Chan *c, int msec);
/// tcp_socket_write - one routed write; counts total_sent and feeds the
/// traffic log.  Returns what the destination returned.
int tcp_socket_write(Chan *c, const char *s, int len);
/// tcp_socket_write_acc - the destination: out_fn, else the output buffer
/// (isbuffer), else TLS (ssl), else the socket.
int tcp_socket_write_acc(Chan *c, const char *s, int len);
/// tcp_socket_write_raw - the system write on sk (no SIGPIPE, resumed
/// after a signal).  Result passed through.
int tcp_socket_write_raw(Chan *c, const char *s, int len);
/// tcp_write_ssl - no TLS here: returns -1.
int tcp_write_ssl(Chan *c, const char *bf, int len);
/// tcp_buffer_add - append len bytes to the output buffer, growing it to
/// twice the need plus 500 bytes, at least 32000.  Returns len; -1 (nothing
/// added, reported through the error hook, xerrno ENOMEM) when the buffer
/// cannot grow.
int tcp_buffer_add(Chan *c, const char *bf, int len);
/// tcp_buffer_flush - send the held bytes with one tcp_write (even while
/// isbuffer is set), then release the buffer (NULL, lengths 0; isbuffer
/// unchanged).  Nothing when empty.  When not everything could be sent,
/// reports "tcp_buffer_flush: sent only %d of %d bytes %s\n" at information
/// level and closes the channel, so that no later write can follow a gap.
void tcp_buffer_flush(Chan *c);

// ---------------------------------------------------------------------
// Traffic log
// ---------------------------------------------------------------------

/// tcp_log_data - log len bytes of data (len = the system call's result,
/// may be 0 or negative) as "tcp_%s: [%d] %s\n" lines of at most 100
/// bytes each, escaped (tcp_clean), or "tcp_%s: %d bytes\n" when len <= 0;
/// to the message log (information level) and to tcp.log in the current
/// directory.  tcp.log is opened on first use and, when larger than
/// 5000000 bytes, renamed to tcp2.log (replacing it) and started afresh.
/// Returns 1.
int tcp_log_data(const char *mode, const char *data, int len);
/// tcp_clean - escape len bytes into tmp (1000 bytes): a byte below 32
/// becomes a backslash and '_' (0) or the byte + 96; others are copied.
/// Stops early when the next byte would not fit.  Returns 1.
int tcp_clean(const char *data, int len, char *tmp);
