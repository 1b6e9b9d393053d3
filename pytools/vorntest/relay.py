#!/usr/bin/env python3
"""A loopback TCP relay that adds a fixed one-way delay and injects faults.

Every connection accepted on the listening address is forwarded to the target.
Each chunk read from either side is written to the other side `delay` later
(a fixed one-way delay, so a round trip through the relay costs twice that);
chunks of one direction keep their order. On request the relay

  stalls: stops forwarding in both directions for a given time while keeping
          every socket open (connections accepted meanwhile wait too), then
          resumes where it stopped;
  cuts:   resets both sides of every open connection at once;
  drops answers: forwards what clients send but discards what the target
          answers for a given time (after letting a given number of chunks
          of answers through), then cuts every connection (the answers of
          requests that the target did apply are lost with their
          connection).

Command line (Python 3 standard library only; python3 -m vorntest.relay, or
bench/relay/relay.py, which runs this file):

  relay.py serve --target HOST:PORT [--listen HOST:PORT] [--delay-ms N]
                 [--control [HOST:]PORT] [--port-file FILE]
      prints "listen HOST:PORT" and "control HOST:PORT" (port 0 picks a free
      port) and serves until SIGINT or SIGTERM.
  relay.py stall SECONDS --control [HOST:]PORT
  relay.py resume        --control [HOST:]PORT
  relay.py cut           --control [HOST:]PORT
  relay.py drop SECONDS [--pass N] --control [HOST:]PORT
  relay.py delay MS      --control [HOST:]PORT
  relay.py status        --control [HOST:]PORT

The control socket speaks one command per line ("stall 8", "resume", "cut",
"drop 2", "drop 2 1", "delay 25", "status") and answers each with one line starting with "ok" or
"error". From Python, `Relay` runs the same relay on a background thread:

    with Relay(("127.0.0.1", 9443), delay_ms=5) as r:
        ... connect to ("127.0.0.1", r.port) ...
        r.stall(8); r.cut(); r.drop_answers(2); r.status()
"""

import argparse
import asyncio
import signal
import socket
import struct
import sys
import threading

CHUNK = 64 * 1024
QUEUE_CHUNKS = 1024  # per direction; reading pauses when this many chunks wait


def parse_addr(text, default_host="127.0.0.1"):
    """'HOST:PORT', '[V6]:PORT' or 'PORT' as (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = default_host, text
    host = host.strip("[]") or default_host
    try:
        number = int(port)
    except ValueError:
        raise ValueError(f"bad address {text!r}: the port is not a number") from None
    if not 0 <= number <= 65535:
        raise ValueError(f"bad address {text!r}: port out of range")
    return host, number


def _reset(writer):
    """Closes a stream with a TCP reset instead of an orderly FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class _Link:
    """One relayed connection: two pumps, one per direction."""

    def __init__(self, relay, client_reader, client_writer):
        self.relay = relay
        self.client = (client_reader, client_writer)
        self.server = None
        self.tasks = []
        self.cut = False

    async def run(self):
        relay = self.relay
        try:
            await relay.gate()
            try:
                self.server = await asyncio.open_connection(*relay.target)
            except OSError:
                _reset(self.client[1])
                return
            if self.cut:
                self.abort()
                return
            up = asyncio.ensure_future(self._pump(self.client[0], self.server[1], "up"))
            down = asyncio.ensure_future(self._pump(self.server[0], self.client[1], "down"))
            self.tasks = [up, down]
            await asyncio.gather(up, down, return_exceptions=True)
        finally:
            for _, w in (p for p in (self.client, self.server) if p):
                if not w.is_closing():
                    w.close()
            relay.links.discard(self)

    async def _pump(self, reader, writer, direction):
        """Reads chunks, stamps them, and writes each one `delay` after it came in."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue(QUEUE_CHUNKS)

        async def read():
            try:
                while True:
                    await self.relay.gate()
                    data = await reader.read(CHUNK)
                    await queue.put((loop.time(), data))
                    if not data:
                        return
            except (OSError, asyncio.IncompleteReadError):
                await queue.put((loop.time(), None))

        reading = asyncio.ensure_future(read())
        try:
            while True:
                arrived, data = await queue.get()
                due = arrived + self.relay.delay
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                await self.relay.gate()
                if data is None:  # the reading side failed: pass the failure on
                    self.abort()
                    return
                if data and direction == "down" and self.relay.dropping():
                    self.relay.count("dropped", len(data))
                    continue
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
                self.relay.count(direction, len(data))
        except OSError:
            self.abort()
        finally:
            reading.cancel()

    def abort(self):
        self.cut = True
        for pair in (self.client, self.server):
            if pair:
                _reset(pair[1])
        for t in self.tasks:
            t.cancel()


class RelayServer:
    """The relay on the running asyncio loop."""

    def __init__(self, target, delay_ms=0):
        self.target = target
        self.delay = delay_ms / 1000.0
        self.links = set()
        self.accepted = 0
        self.bytes = {"up": 0, "down": 0, "dropped": 0}
        self._resume_at = 0.0
        self._drop_until = 0.0
        self._drop_pass = 0  # chunks of answers let through before the drop
        self._drop_timer = None
        self._wake = None
        self._server = None
        self._control = None

    async def start(self, listen=("127.0.0.1", 0), control=None):
        self._wake = asyncio.Event()
        self._server = await asyncio.start_server(self._accept, *listen)
        if control is not None:
            self._control = await asyncio.start_server(self._serve_control, *control)
        return self

    @property
    def address(self):
        return self._server.sockets[0].getsockname()[:2]

    @property
    def control_address(self):
        return self._control.sockets[0].getsockname()[:2] if self._control else None

    async def close(self):
        for s in (self._server, self._control):
            if s:
                s.close()
        self.cut()
        for s in (self._server, self._control):
            if s:
                await s.wait_closed()

    # ---- faults ----

    async def gate(self):
        """Returns at once unless a stall is in force; then when it ends."""
        loop = asyncio.get_running_loop()
        while True:
            left = self._resume_at - loop.time()
            if left <= 0:
                return
            wake = self._wake
            try:
                await asyncio.wait_for(wake.wait(), left)
            except asyncio.TimeoutError:
                pass

    def stall(self, seconds):
        loop = asyncio.get_running_loop()
        self._resume_at = max(self._resume_at, loop.time() + seconds)

    def resume(self):
        self._resume_at = 0.0
        self._wake.set()
        self._wake = asyncio.Event()

    def drop_answers(self, seconds, let_through=0):
        """Discards every answer (target to client) for `seconds` from now,
        but for the first `let_through` chunks, forwarding requests as
        before; then cuts every connection."""
        loop = asyncio.get_running_loop()
        self._drop_until = loop.time() + seconds
        self._drop_pass = let_through
        if self._drop_timer:
            self._drop_timer.cancel()

        def end():
            self._drop_timer = None
            self.cut()
            self._drop_until = 0.0

        self._drop_timer = loop.call_later(seconds, end)

    def dropping(self):
        """Whether the chunk of an answer about to be written is dropped."""
        if asyncio.get_running_loop().time() >= self._drop_until:
            return False
        if self._drop_pass > 0:
            self._drop_pass -= 1
            return False
        return True

    def cut(self):
        n = len(self.links)
        for link in list(self.links):
            link.abort()
        return n

    def set_delay(self, ms):
        self.delay = ms / 1000.0

    def count(self, direction, n):
        self.bytes[direction] += n

    def status(self):
        loop = asyncio.get_running_loop()
        stalled = max(0.0, self._resume_at - loop.time())
        return (f"connections {len(self.links)} accepted {self.accepted} up {self.bytes['up']} "
                f"down {self.bytes['down']} dropped {self.bytes['dropped']} delay_ms {self.delay * 1000:g} "
                f"stalled_s {stalled:.3f}")

    # ---- connections ----

    async def _accept(self, reader, writer):
        self.accepted += 1
        link = _Link(self, reader, writer)
        self.links.add(link)
        await link.run()

    async def _serve_control(self, reader, writer):
        try:
            while line := await reader.readline():
                writer.write((self.command(line.decode(errors="replace")) + "\n").encode())
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    def command(self, line):
        """Runs one control command; returns the answer line."""
        words = line.split()
        if not words:
            return "error empty command"
        name, args = words[0].lower(), words[1:]
        try:
            if name == "stall" and len(args) == 1:
                seconds = float(args[0])
                if seconds < 0:
                    raise ValueError
                self.stall(seconds)
                return f"ok stalled {seconds:g}"
            if name == "resume" and not args:
                self.resume()
                return "ok resumed"
            if name == "cut" and not args:
                return f"ok cut {self.cut()}"
            if name == "drop" and len(args) in (1, 2):
                seconds = float(args[0])
                let_through = int(args[1]) if len(args) == 2 else 0
                if seconds < 0 or let_through < 0:
                    raise ValueError
                self.drop_answers(seconds, let_through)
                return f"ok dropping {seconds:g} after {let_through}"
            if name == "delay" and len(args) == 1:
                ms = float(args[0])
                if ms < 0:
                    raise ValueError
                self.set_delay(ms)
                return f"ok delay {ms:g}"
            if name == "status" and not args:
                return "ok " + self.status()
        except ValueError:
            return f"error bad number in {line.strip()!r}"
        return f"error unknown command {line.strip()!r}"


class Relay:
    """A RelayServer on its own thread and event loop, for tests and
    benchmarks written as plain blocking Python."""

    def __init__(self, target, delay_ms=0, listen=("127.0.0.1", 0), control=None):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True, name="relay")
        self._thread.start()
        self._relay = RelayServer(target, delay_ms)
        try:
            self._call(self._relay.start(listen, control))
        except BaseException:
            self._stop_loop()
            raise
        self.host, self.port = self._relay.address
        self.control_address = self._relay.control_address

    def _call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _sync(self, fn, *args):
        async def run():
            return fn(*args)
        return self._call(run())

    def stall(self, seconds):
        """Stops forwarding for `seconds` from now (returns at once)."""
        self._sync(self._relay.stall, seconds)

    def resume(self):
        self._sync(self._relay.resume)

    def cut(self):
        """Resets every open connection; returns how many there were."""
        return self._sync(self._relay.cut)

    def drop_answers(self, seconds, let_through=0):
        """Discards the target's answers for `seconds` from now (but for the
        first `let_through` chunks), then cuts every connection (returns at
        once)."""
        self._sync(self._relay.drop_answers, seconds, let_through)

    def set_delay(self, ms):
        self._sync(self._relay.set_delay, ms)

    def retarget(self, target):
        """New connections go to target (host, port) from now on, as a load
        balancer sends them to another backend; open ones stay where they are."""
        def move():
            self._relay.target = target
        self._sync(move)

    def status(self):
        return self._sync(self._relay.status)

    def connections(self):
        return self._sync(lambda: len(self._relay.links))

    def bytes_forwarded(self):
        """(client to target, target to client) bytes so far."""
        return self._sync(lambda: (self._relay.bytes["up"], self._relay.bytes["down"]))

    def bytes_dropped(self):
        """Answer bytes discarded by drop_answers so far."""
        return self._sync(lambda: self._relay.bytes["dropped"])

    def close(self):
        if self._loop.is_running():
            try:
                self._call(self._shutdown(), timeout=10)
            except Exception:
                pass
        self._stop_loop()

    async def _shutdown(self):
        """Closes the relay and ends every task still on this loop (it is ours alone)."""
        await self._relay.close()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _stop_loop(self):
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
        if not self._loop.is_running():
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---- command line ----

async def _serve(args):
    relay = RelayServer(args.target, args.delay_ms)
    await relay.start(args.listen, args.control)
    host, port = relay.address
    print(f"listen {host}:{port}", flush=True)
    if relay.control_address:
        chost, cport = relay.control_address
        print(f"control {chost}:{cport}", flush=True)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(f"{port}\n")
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await relay.close()


def _send_command(control, line):
    with socket.create_connection(control, timeout=10) as s:
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            data = s.recv(4096)
            if not data:
                break
            answer += data
    return answer.decode(errors="replace").strip()


def main(argv=None):
    p = argparse.ArgumentParser(prog="relay.py", description="Loopback TCP relay with a fixed delay, stalls and cuts.")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="relay connections until SIGINT or SIGTERM")
    s.add_argument("--listen", type=parse_addr, default=("127.0.0.1", 0), help="HOST:PORT (default 127.0.0.1:0)")
    s.add_argument("--target", type=parse_addr, required=True, help="HOST:PORT to forward to")
    s.add_argument("--delay-ms", type=float, default=0.0, help="one-way delay per chunk (default 0)")
    s.add_argument("--control", type=parse_addr, default=None, help="[HOST:]PORT of the control socket")
    s.add_argument("--port-file", help="write the listening port to this file")
    for name, arg, helptext in (("stall", "seconds", "stop forwarding for SECONDS"),
                                ("resume", None, "end a stall now"),
                                ("cut", None, "reset every open connection"),
                                ("drop", "seconds", "discard answers for SECONDS, then reset every connection"),
                                ("delay", "ms", "set the one-way delay"),
                                ("status", None, "print connection and byte counts")):
        c = sub.add_parser(name, help=helptext)
        if arg:
            c.add_argument(arg, type=float)
        if name == "drop":
            c.add_argument("--pass", dest="let_through", type=int, default=0,
                           help="let this many chunks of answers through first")
        c.add_argument("--control", type=parse_addr, required=True, help="[HOST:]PORT of a serving relay")
    args = p.parse_args(argv)

    if args.cmd == "serve":
        if args.delay_ms < 0:
            p.error("--delay-ms must not be negative")
        try:
            asyncio.run(_serve(args))
        except OSError as e:
            print(f"relay: {e}", file=sys.stderr)
            return 1
        return 0
    line = args.cmd
    if args.cmd in ("stall", "drop"):
        line += f" {args.seconds:g}"
    if args.cmd == "drop":
        line += f" {args.let_through}"
    elif args.cmd == "delay":
        line += f" {args.ms:g}"
    try:
        answer = _send_command(args.control, line)
    except OSError as e:
        print(f"relay: control {args.control[0]}:{args.control[1]}: {e}", file=sys.stderr)
        return 1
    print(answer)
    return 0 if answer.startswith("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
