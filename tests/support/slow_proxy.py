#!/usr/bin/python3
"""slow_proxy - a loopback TCP relay that makes a server slow, or holds it.

Usage: /usr/bin/python3 slow_proxy.py [options] TARGET_PORT

Listens on 127.0.0.1 on a port the system chooses, prints that port on a
line of its own once it is listening, and relays every connection to
127.0.0.1:TARGET_PORT, the client's bytes as they come and the server's
bytes as told:

  --delay MS      every piece from the server is passed on MS milliseconds
                  after it came (in order): a server that far away, for
                  each reply the client waits for
  --gate FILE     nothing from the server is passed on while FILE does not
                  exist (the greeting waits too); a connection held for
                  more than 60 s is closed
  --log FILE      one line per event, appended and flushed at once:
                  "open N" when connection N is accepted, and "close N F"
                  when it ends, F the server's flights in it (each time
                  bytes came from the server after the client had spoken,
                  or first: one round trip the client waited for)
  --tls           the sessions end inside TLS: the client's last piece of
                  data is its closing alert, which it sends without waiting
                  for anything, so it does not count as speaking (else the
                  server's own closing alert, which may come just before or
                  just after it, would count as a flight or not by chance)

Runs until killed. Only loopback is spoken to.
"""
import argparse
import asyncio
import os
import time

GATE_LIMIT = 60.0


class Log:
    def __init__(self, path):
        self.path = path

    def line(self, text):
        if self.path:
            with open(self.path, "a") as f:
                f.write(text + "\n")


async def gate_open(path, until):
    while path and not os.path.exists(path):
        if time.monotonic() > until:
            return False
        await asyncio.sleep(0.02)
    return True


def flights(events, tls):
    """The server's flights: its pieces that came after the client spoke
    (or first)."""
    if tls and "c" in events:
        last = len(events) - 1 - events[::-1].index("c")
        events = events[:last] + events[last + 1:]
    count, spoke = 0, True
    for e in events:
        if e == "c":
            spoke = True
        elif spoke:
            count += 1
            spoke = False
    return count


async def handle(client_r, client_w, a, log, counter):
    counter[0] += 1
    n = counter[0]
    log.line("open %d" % n)
    try:
        server_r, server_w = await asyncio.open_connection("127.0.0.1", a.target)
    except OSError:
        client_w.close()
        log.line("close %d 0" % n)
        return
    events = []  # "c" or "s" for each piece, in the order they came
    pending = asyncio.Queue()

    async def upstream():
        try:
            while True:
                data = await client_r.read(65536)
                if not data:
                    break
                events.append("c")
                server_w.write(data)
                await server_w.drain()
        except (ConnectionError, OSError):
            pass
        try:
            server_w.write_eof()
        except (OSError, RuntimeError):
            pass

    async def downstream_read():
        try:
            while True:
                data = await server_r.read(65536)
                if not data:
                    break
                events.append("s")
                await pending.put((time.monotonic() + a.delay / 1000.0, data))
        except (ConnectionError, OSError):
            pass
        await pending.put((0, None))

    async def downstream_write():
        if not await gate_open(a.gate, time.monotonic() + GATE_LIMIT):
            return
        while True:
            due, data = await pending.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                client_w.write(data)
                await client_w.drain()
            except (ConnectionError, OSError):
                break

    up = asyncio.ensure_future(upstream())
    reader = asyncio.ensure_future(downstream_read())
    await downstream_write()
    for t in (up, reader):
        t.cancel()
    for w in (client_w, server_w):
        try:
            w.close()
        except OSError:
            pass
    log.line("close %d %d" % (n, flights(events, a.tls)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--gate")
    ap.add_argument("--log")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("target", type=int)
    a = ap.parse_args()
    log = Log(a.log)
    counter = [0]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        asyncio.start_server(lambda r, w: handle(r, w, a, log, counter), host="127.0.0.1", port=0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
